/*
 * Runs submitted jobs on a fixed set of threads, which take them from one queue in order of
 * submission. The mutex guards the queue and the stop flag. Stopping lets the workers empty the
 * queue before they are joined.
 */
#include "worker_pool.h"

#include <utility>

namespace tavo_webapi {

WorkerPool::WorkerPool(unsigned threads)
{
    try {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back(&WorkerPool::Work, this);
    } catch (...) {
        // No destructor runs for a half-built pool, and destroying a joinable thread would
        // terminate the program.
        Stop();
        throw;
    }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::Stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
    threads_.clear();
}

void WorkerPool::Work()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // An empty queue here means stopping; while jobs remain, a stopping worker still takes
            // them.
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run without the lock, so that other workers and Submit can go on meanwhile.
        job();
    }
}

} // namespace tavo_webapi
