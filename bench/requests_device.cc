/*
 * Changes the system for a benchmark case and puts it back: NAT rules, tap interfaces, a bind
 * mount over the script, and a large block of memory. The setup and teardown functions work on the
 * one Device, whose members record what is in force, so that a teardown undoes just that. The peer
 * script has to be unbound before the interfaces are removed, because the removal restarts kScript
 * and the mount covers that path.
 */
#include "requests_device.h"

#include "bench_support.h"
#include "files.h"
#include "requests_settings.h"

#include <sys/mman.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

namespace requests {
namespace {

using bench::Argv;

std::string ExtraName(int i) { return "tap" + std::to_string(i); }

} // namespace

void LoadDnatRules(long count)
{
    // With --noflush the restore leaves other rules alone, so the -F line is what empties
    // PREROUTING, and just that chain.
    std::string rules = "*nat\n-F PREROUTING\n";
    if (count == 0)
        rules +=
            "-A PREROUTING -i wan -p tcp -m tcp --dport 8080 -j DNAT --to-destination 192.0.2.10:80\n";
    for (long i = 0; i < count; ++i) {
        // Ports run from 1024 to 65023, then start again with the next destination: rule 63999 has
        // port 65023 and last octet 10, rule 64000 port 1024 and last octet 11.
        rules += "-A PREROUTING -i wan -p tcp -m tcp --dport " + std::to_string(1024 + i % 64000) +
                 " -j DNAT --to-destination 192.0.2." + std::to_string(10 + i / 64000) + ":80\n";
    }
    rules += "COMMIT\n";
    bench::MustRun(Argv({"/sbin/iptables-restore", "-w", "--noflush"}), &rules);
}

void Device::MapBallast()
{
    void *p =
        ::mmap(nullptr, kBallastBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::runtime_error("cannot map the ballast");
    ::madvise(p, kBallastBytes, MADV_NOHUGEPAGE);
    // Writing is what makes the pages resident. It has to follow the madvise, or huge pages could
    // back the range and leave fewer entries to copy; with 4 KiB pages, 1 GiB makes 262,144 of
    // them.
    std::memset(p, 0x5a, kBallastBytes);
    ballast = p;
}
void Device::UnmapBallast()
{
    // TeardownBallast also runs for cases without the ballast, where there is nothing to unmap.
    if (ballast != nullptr)
        ::munmap(ballast, kBallastBytes);
    ballast = nullptr;
}

void Device::AddInterfaces()
{
    std::string batch;
    for (int i = 1; i <= kExtraInterfaces; ++i) {
        batch += "tuntap add dev " + ExtraName(i) + " mode tap\n";
        // Odd numbers get "yes": 32 of the 63 have every switch on, 31 every switch off.
        const char *value = i % 2 ? "yes" : "no";
        testsupport::WriteFile(std::string(kConfDir) + "/" + ExtraName(i) + ".conf",
                               std::string("[SETTINGS]\npptp_passthrough_enable=") + value +
                                   "\nipsec_passthrough_enable=" + value +
                                   "\nl2tp_passthrough_enable=" + value + "\n");
    }
    // One ip process reads the whole batch from its standard input, instead of one process for
    // each interface.
    bench::MustRun(Argv({"/sbin/ip", "-batch", "-"}), &batch);
    interfaces = true;
}
void Device::RemoveInterfaces()
{
    if (!interfaces)
        return;
    std::string batch;
    for (int i = 1; i <= kExtraInterfaces; ++i) {
        batch += "link del " + ExtraName(i) + "\n";
        std::remove((std::string(kConfDir) + "/" + ExtraName(i) + ".conf").c_str());
    }
    bench::MustRun(Argv({"/sbin/ip", "-batch", "-"}), &batch);
    // Cleared before the restart, so that if that throws, a second call does not try to delete
    // links that are already gone.
    interfaces = false;
    // The rules and connection marks of the removed interfaces go now,
    // not in the first timed update after.
    bench::MustRun(Argv({kScript, "restart"}));
}

void Device::BindPeer()
{
    // The bind mount hides the file at kScript without changing it, so unmounting is enough to
    // bring it back.
    if (::mount(Settings().peer_script.c_str(), kScript, nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(std::string("cannot bind the peer script: ") +
                                 std::strerror(errno));
    peer = true;
}
void Device::UnbindPeer()
{
    if (peer && ::umount2(kScript, 0) != 0)
        throw std::runtime_error(std::string("cannot unbind the peer script: ") +
                                 std::strerror(errno));
    peer = false;
}

Device &TheDevice()
{
    static Device device;
    return device;
}

// Also used where an exception must not get out, as in the destructor of WithInterfaces.
void Guard(const std::function<void()> &step)
{
    try {
        step();
    } catch (const std::exception &e) {
        std::cerr << "bench_requests: " << e.what() << std::endl;
        std::exit(1);
    }
}

void SetupBallast(const benchmark::State &state)
{
    if (state.range(0) != 0)
        Guard([] { TheDevice().MapBallast(); });
}
void TeardownBallast(const benchmark::State &) { TheDevice().UnmapBallast(); }

void SetupUpdate(const benchmark::State &state)
{
    const bool interfaces = state.range(0) != 0;
    const bool peer = state.range(1) != 0;
    Guard([interfaces, peer] {
        if (interfaces)
            TheDevice().AddInterfaces();
        if (peer)
            TheDevice().BindPeer();
    });
}
void TeardownUpdate(const benchmark::State &)
{
    // Each call does nothing when its flag is unset, so this suits every combination of the two
    // arguments.
    Guard([] {
        TheDevice().UnbindPeer();
        TheDevice().RemoveInterfaces();
    });
}

} // namespace requests
