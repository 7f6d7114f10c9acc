// Links and their addresses from two rtnetlink dumps on one socket.
//
// The link dump tells in one read what sysfs tells in four opens and reads
// per interface, which a settings request would otherwise pay at every
// interface. sysfs names no link kind (a veth reads as any Ethernet device),
// so the kernel's own IFLA_INFO_KIND is taken; addresses have no sysfs view
// at all.
// Messages and attributes are walked by hand, with every length checked
// against what was received, rather than by the NLMSG_/RTA_ macros, which
// trust the lengths they are given.
#include "netlink.h"

#include "common/unique_fd.h"

#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavo::network {
namespace {

using tavo::common::UniqueFd;

// The kernel fills a dump message up to the reader's buffer, and to 32 KiB
// at most; a message cut short by a smaller buffer fails the dump.
constexpr size_t kReceiveSize = 32768;

constexpr uint32_t kLinkSequence = 1;
constexpr uint32_t kAddressSequence = 2;

// An attribute's type and payload.
struct Attribute {
    unsigned short type;
    const char *data;
    size_t size;
};

// The attributes in [data, data + size); one whose length runs past the end
// ends the walk.
std::vector<Attribute> Attributes(const char *data, size_t size)
{
    std::vector<Attribute> attributes;
    while (size >= sizeof(rtattr)) {
        const auto &header = *reinterpret_cast<const rtattr *>(data);
        if (header.rta_len < sizeof(rtattr) || header.rta_len > size)
            break;
        attributes.push_back({static_cast<unsigned short>(header.rta_type & NLA_TYPE_MASK),
                              data + RTA_LENGTH(0), header.rta_len - RTA_LENGTH(0)});
        const size_t step = std::min<size_t>(RTA_ALIGN(header.rta_len), size);
        data += step;
        size -= step;
    }
    return attributes;
}

// The attributes after a message's fixed header of size fixed, or none when
// the message is too short to hold that header.
std::vector<Attribute> MessageAttributes(const nlmsghdr &message, size_t fixed)
{
    const size_t start = NLMSG_LENGTH(NLMSG_ALIGN(fixed));
    if (message.nlmsg_len < start)
        return {};
    return Attributes(reinterpret_cast<const char *>(&message) + start, message.nlmsg_len - start);
}

std::string Text(const Attribute &attribute)
{
    return std::string(attribute.data, strnlen(attribute.data, attribute.size));
}

// The fixed header of a message at least NLMSG_LENGTH(sizeof(Fixed)) long.
template <class Fixed> Fixed Header(const nlmsghdr &message)
{
    Fixed fixed;
    std::memcpy(&fixed, reinterpret_cast<const char *>(&message) + NLMSG_HDRLEN, sizeof(fixed));
    return fixed;
}

// A 32-bit unsigned attribute; none when it is of another size.
std::optional<long> Number(const Attribute &attribute)
{
    if (attribute.size != sizeof(uint32_t))
        return std::nullopt;
    uint32_t value = 0;
    std::memcpy(&value, attribute.data, sizeof(value));
    return static_cast<long>(value);
}

// The kind network.h documents, from the link's ARPHRD type and linkinfo.
std::optional<std::string> KindOf(unsigned short type, const std::string &kind, int tun_type)
{
    if (kind == "tun" && tun_type == IFF_TAP)
        return std::string("tap");
    if (!kind.empty())
        return kind;
    if (type == ARPHRD_LOOPBACK)
        return std::string("loopback");
    if (type == ARPHRD_ETHER)
        return std::string("ether");
    return std::nullopt;
}

// IFLA_LINKINFO's kind, and the tun driver's device type from its data
// (other kinds' data numbers its attributes otherwise).
void ReadLinkInfo(const Attribute &linkinfo, std::string &kind, int &tun_type)
{
    for (const Attribute &member : Attributes(linkinfo.data, linkinfo.size)) {
        if (member.type == IFLA_INFO_KIND)
            kind = Text(member);
        if (member.type != IFLA_INFO_DATA)
            continue;
        for (const Attribute &datum : Attributes(member.data, member.size)) {
            if (datum.type == IFLA_TUN_TYPE && datum.size >= 1)
                tun_type = static_cast<unsigned char>(datum.data[0]);
        }
    }
}

// A link-layer address as sysfs prints it: lower-case hexadecimal bytes
// joined by ':'.
std::string MacText(const Attribute &attribute)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < attribute.size; ++i) {
        const auto byte = static_cast<unsigned char>(attribute.data[i]);
        if (i > 0)
            text += ':';
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

void AddLink(const nlmsghdr &message, std::map<long, LinkDetails> &details)
{
    if (message.nlmsg_type != RTM_NEWLINK || message.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return;
    const auto info = Header<ifinfomsg>(message);
    LinkDetails link;
    link.up = (info.ifi_flags & IFF_UP) != 0;
    std::string kind;
    int tun_type = 0;
    for (const Attribute &attribute : MessageAttributes(message, sizeof(ifinfomsg))) {
        if (attribute.type == IFLA_IFNAME)
            link.name = Text(attribute);
        if (attribute.type == IFLA_ADDRESS && attribute.size > 0)
            link.address = MacText(attribute);
        if (attribute.type == IFLA_MTU)
            link.mtu = Number(attribute);
        if (attribute.type == IFLA_MASTER)
            link.master = Number(attribute);
        if (attribute.type == IFLA_LINKINFO)
            ReadLinkInfo(attribute, kind, tun_type);
    }
    link.kind = KindOf(info.ifi_type, kind, tun_type);
    details[info.ifi_index] = std::move(link);
}

// An address of a link the link dump listed; IFA_LOCAL is the link's own
// address where IFA_ADDRESS is the peer's (point-to-point).
void AddAddress(const nlmsghdr &message, std::map<long, LinkDetails> &details)
{
    if (message.nlmsg_type != RTM_NEWADDR || message.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return;
    const auto info = Header<ifaddrmsg>(message);
    const size_t length = info.ifa_family == AF_INET ? 4 : info.ifa_family == AF_INET6 ? 16 : 0;
    const auto link = details.find(static_cast<long>(info.ifa_index));
    if (length == 0 || link == details.end())
        return;
    const char *local = nullptr;
    const char *address = nullptr;
    for (const Attribute &attribute : MessageAttributes(message, sizeof(ifaddrmsg))) {
        if (attribute.size != length)
            continue;
        if (attribute.type == IFA_LOCAL)
            local = attribute.data;
        if (attribute.type == IFA_ADDRESS)
            address = attribute.data;
    }
    const char *own = local != nullptr ? local : address;
    char text[INET6_ADDRSTRLEN];
    if (own == nullptr || inet_ntop(info.ifa_family, own, text, sizeof(text)) == nullptr)
        return;
    link->second.addresses.push_back(std::string(text) + "/" +
                                     std::to_string(static_cast<unsigned>(info.ifa_prefixlen)));
}

// A dump request of type with body (the family's fixed header and any
// attributes) as its payload.
bool Request(int fd, uint16_t type, uint32_t sequence, const void *body, size_t size)
{
    std::vector<char> message(NLMSG_SPACE(size));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = sequence;
    std::memcpy(message.data(), &header, sizeof(header));
    std::memcpy(message.data() + NLMSG_HDRLEN, body, size);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t sent = ::sendto(fd, message.data(), header.nlmsg_len, 0,
                                      reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel));
        if (sent < 0 && errno == EINTR)
            continue;
        return sent == static_cast<ssize_t>(header.nlmsg_len);
    }
}

enum class Batch { kMore, kDone, kFailed };

// The messages of one received batch that answer sequence, each to handle.
Batch Walk(const char *data, size_t size, uint32_t sequence,
           const std::function<void(const nlmsghdr &)> &handle)
{
    while (size >= sizeof(nlmsghdr)) {
        const auto &message = *reinterpret_cast<const nlmsghdr *>(data);
        if (message.nlmsg_len < sizeof(nlmsghdr) || message.nlmsg_len > size)
            return Batch::kFailed;
        if (message.nlmsg_seq == sequence) {
            if (message.nlmsg_type == NLMSG_DONE)
                return Batch::kDone;
            if (message.nlmsg_type == NLMSG_ERROR)
                return Batch::kFailed;
            handle(message);
        }
        const size_t step = std::min<size_t>(NLMSG_ALIGN(message.nlmsg_len), size);
        data += step;
        size -= step;
    }
    return Batch::kMore;
}

// Every message of the dump that answers sequence, up to its end.
bool Receive(int fd, uint32_t sequence, const std::function<void(const nlmsghdr &)> &handle)
{
    // Heap memory is aligned for nlmsghdr, as the kernel aligns its messages.
    std::vector<char> buffer(kReceiveSize);
    for (;;) {
        iovec chunk{buffer.data(), buffer.size()};
        sockaddr_nl from{};
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof(from);
        header.msg_iov = &chunk;
        header.msg_iovlen = 1;
        const ssize_t received = ::recvmsg(fd, &header, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0 || (header.msg_flags & MSG_TRUNC) != 0)
            return false;
        if (from.nl_pid != 0) // not the kernel's
            continue;
        const Batch batch = Walk(buffer.data(), static_cast<size_t>(received), sequence, handle);
        if (batch != Batch::kMore)
            return batch == Batch::kDone;
    }
}

// The links, without their statistics, which nothing here reads.
bool DumpLinks(int fd, std::map<long, LinkDetails> &details)
{
    struct {
        ifinfomsg info;
        rtattr mask_header;
        uint32_t mask;
    } body{};
    body.info.ifi_family = AF_UNSPEC;
    body.mask_header.rta_len = RTA_LENGTH(sizeof(body.mask));
    body.mask_header.rta_type = IFLA_EXT_MASK;
    body.mask = RTEXT_FILTER_SKIP_STATS;
    return Request(fd, RTM_GETLINK, kLinkSequence, &body, sizeof(body)) &&
           Receive(fd, kLinkSequence,
                   [&details](const nlmsghdr &message) { AddLink(message, details); });
}

bool DumpAddresses(int fd, std::map<long, LinkDetails> &details)
{
    ifaddrmsg body{};
    body.ifa_family = AF_UNSPEC;
    return Request(fd, RTM_GETADDR, kAddressSequence, &body, sizeof(body)) &&
           Receive(fd, kAddressSequence,
                   [&details](const nlmsghdr &message) { AddAddress(message, details); });
}

} // namespace

bool ReadLinks(std::map<long, LinkDetails> &links)
{
    links.clear();
    const UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.Valid() && DumpLinks(fd.Get(), links))
        return true;
    links.clear();
    return false;
}

bool ReadLinkDetails(std::map<long, LinkDetails> &details)
{
    details.clear();
    const UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.Valid() && DumpLinks(fd.Get(), details) && DumpAddresses(fd.Get(), details))
        return true;
    details.clear();
    return false;
}

} // namespace tavo::network
