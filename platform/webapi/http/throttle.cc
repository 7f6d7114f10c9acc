/*
 * Counts wrong tokens per address and turns them into waiting times. Failed adds to an address's
 * record and sets the time its block ends, Wait reads that time, and Succeeded drops the record,
 * block included. One mutex guards the map for all three; Forget takes no lock and relies on
 * Failed holding it.
 */
#include "throttle.h"

#include "common/printable.h"

#include <syslog.h>

#include <algorithm>
#include <iterator>

namespace tavo::http {

std::string ThrottledDetail(const std::string &address, unsigned wait)
{
    return "from " + address + ", try again in " + std::to_string(wait) + " s";
}

unsigned Throttle::Wait(const std::string &address, Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = records_.find(address);
    if (it == records_.end() || it->second.until <= now)
        return 0;
    // Rounded up, so that waiting the seconds answered outlasts the block: 1.2 s left answers 2.
    const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
    return static_cast<unsigned>(std::max<long long>(1, left.count()));
}

void Throttle::Failed(const std::string &address, Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only an address not yet known needs room, and it is made before the insertion below, so the
    // new record cannot be the one dropped.
    if (records_.size() >= kMaxAddresses && records_.count(address) == 0)
        Forget(now);
    Record &record = records_[address];
    if (record.failures == 0 || record.last + kWindow < now) {
        record = Record{};
        record.first = now;
    }
    record.last = now;
    // Failures 1 to 5 set no block; the sixth sets 1 s, the seventh 2 s, the eighth 4 s.
    if (++record.failures <= kFreeFailures)
        return;
    const bool first = record.block == Clock::duration{};
    record.block =
        first ? std::chrono::seconds(1) : std::min<Clock::duration>(record.block * 2, kMaxBlock);
    record.until = now + record.block;
    if (first)
        syslog(LOG_AUTHPRIV | LOG_WARNING,
               "throttling %s: %u wrong tokens within %lld s; its requests are answered 429 for a "
               "while that doubles with each wrong token more",
               common::Printable(address, 64).c_str(), record.failures,
               static_cast<long long>(
                   std::chrono::ceil<std::chrono::seconds>(now - record.first).count()));
}

void Throttle::Succeeded(const std::string &address)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(address);
}

// Room for a new address: those quiet for a window, else the quietest.
void Throttle::Forget(Clock::time_point now)
{
    for (auto it = records_.begin(); it != records_.end();) {
        // A block of 64 s outlasts the 60 s window, so its end is checked too.
        const bool quiet = it->second.last + kWindow < now && it->second.until <= now;
        it = quiet ? records_.erase(it) : std::next(it);
    }
    if (records_.size() < kMaxAddresses)
        return;
    // The map holds at least kMaxAddresses records here, so min_element finds one to erase.
    records_.erase(
        std::min_element(records_.begin(), records_.end(), [](const auto &a, const auto &b) {
            return a.second.last < b.second.last;
        }));
}

} // namespace tavo::http
