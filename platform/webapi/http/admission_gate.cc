#include "admission_gate.h"

namespace tavo::http {

AdmissionGate::AdmissionGate(unsigned places) : places_(places == 0 ? 1 : places) {}

void AdmissionGate::Take()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_ < places_ && waiting_.empty()) {
        ++running_;
        return;
    }
    Waiter me;
    waiting_.push_back(&me); // may throw, with nothing taken or listed
    // Neither the wait nor its condition throws.
    me.wake.wait(lock, [&me] { return me.granted; });
    // The place was handed over: running_ already counts it.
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
