#include "admission_gate.h"

#include "webapi/address.h"

#include <algorithm>
#include <chrono>

namespace tavo::http {
namespace {

// How often a waiting request looks at its peer: a client that left is
// noticed within this, without a thread of its own to watch it.
constexpr auto kPeerCheck = std::chrono::milliseconds(50);

} // namespace

AdmissionGate::AdmissionGate(unsigned places) : places_(places == 0 ? 1 : places) {}

bool AdmissionGate::Take(int peer_fd)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_ < places_ && waiting_.empty()) {
        ++running_;
        return true;
    }
    Waiter me;
    waiting_.push_back(&me); // may throw, with nothing taken or listed
    // Neither the wait nor its condition throws.
    while (!me.wake.wait_for(lock, kPeerCheck, [&me] { return me.granted; })) {
        if (peer_fd < 0 || !net::PeerLeft(peer_fd))
            continue;
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
        return false;
    }
    // The place was handed over: running_ already counts it.
    return true;
}

unsigned AdmissionGate::TakeFree(unsigned wanted)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_.empty() || running_ >= places_)
        return 0;
    const unsigned taken = std::min(wanted, places_ - running_);
    running_ += taken;
    return taken;
}

void AdmissionGate::GiveBack(unsigned places)
{
    for (unsigned i = 0; i < places; ++i)
        GiveBack();
}

void AdmissionGate::GiveBack()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) {
        --running_;
        return;
    }
    Waiter *next = waiting_.front();
    waiting_.pop_front();
    next->granted = true;
    // Under the lock: the waiter's object lives on its stack, and it may
    // return as soon as it sees the grant.
    next->wake.notify_one();
}

} // namespace tavo::http
