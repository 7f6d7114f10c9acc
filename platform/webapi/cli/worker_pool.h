// A fixed number of threads that run the entry calls, so that however many
// connections wait, no more than that many requests run at once.
#ifndef PLATFORM_WEBAPI_CLI_WORKER_POOL_H
#define PLATFORM_WEBAPI_CLI_WORKER_POOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavo_webapi {

class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool(); // Stop()
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    void Submit(std::function<void()> job);
    // Runs what was submitted, then ends the threads.
    void Stop();

private:
    void Work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace tavo_webapi

#endif // PLATFORM_WEBAPI_CLI_WORKER_POOL_H
