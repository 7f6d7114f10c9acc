// The bound on the entry calls that run at once. Every connection of the
// service has a thread of its own, and each request runs on its
// connection's thread once the pool has a place free for it, so that
// however many connections wait, no more than `places` requests run at once.
#ifndef PLATFORM_WEBAPI_HTTP_ADMISSION_GATE_H
#define PLATFORM_WEBAPI_HTTP_ADMISSION_GATE_H

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tavo::http {

class AdmissionGate {
public:
    explicit AdmissionGate(unsigned places);
    AdmissionGate(const AdmissionGate &) = delete;
    AdmissionGate &operator=(const AdmissionGate &) = delete;

    // Runs job on the calling thread once a place is free, first come first
    // served; the place is given back however job ends. While it waits, the
    // socket peer_fd (when not -1) is watched: when its peer has closed or
    // reset it, job is not run, the wait ends and Run answers false, so that
    // a client that gave up holds neither a place nor its connection.
    template <class Job> bool Run(Job &&job, int peer_fd = -1)
    {
        if (!Take(peer_fd))
            return false;
        const Place place(*this);
        job();
        return true;
    }

    // Up to wanted places taken at once, without waiting: only those free
    // while no request waits for one. Returns how many; each is given back
    // by GiveBack.
    unsigned TakeFree(unsigned wanted);
    void GiveBack(unsigned places);

private:
    class Place { // a place taken: given back when it goes
    public:
        explicit Place(AdmissionGate &pool) : pool_(pool) {}
        ~Place() { pool_.GiveBack(); }
        Place(const Place &) = delete;
        Place &operator=(const Place &) = delete;

    private:
        AdmissionGate &pool_;
    };

    bool Take(int peer_fd);
    void GiveBack();

    // A thread waiting for a place; the one that gives a place back hands
    // it to the longest waiting, and wakes that one alone.
    struct Waiter {
        std::condition_variable wake;
        bool granted = false;
    };

    const unsigned places_;
    std::mutex mutex_;
    unsigned running_ = 0;
    std::deque<Waiter *> waiting_;
};

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_ADMISSION_GATE_H
