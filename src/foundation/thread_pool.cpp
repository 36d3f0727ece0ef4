/*
 * Runs queued jobs on a fixed set of workers, and separately spreads an index range over
 * short-lived threads. Submitted jobs pass through one mutex-guarded queue in order, and their
 * outcome returns through futures. The parallel loop bypasses that queue and joins its helpers
 * before returning.
 */
#include "foundation/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>

namespace vornak {

unsigned default_thread_count() {
    // hardware_concurrency() may return 0 when the number is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

ThreadPool::ThreadPool(unsigned threads) {
    unsigned count = threads == 0 ? default_thread_count() : threads;
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        workers_.emplace_back([this] { run(); });
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a worker between testing its condition and going to sleep
        // cannot miss the wake-up.
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

std::future<void> ThreadPool::submit(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    std::future<void> result = task.get_future();
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result;
}

void ThreadPool::run() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Stopping ends a worker only once the queue is empty, so destruction waits for jobs
            // already submitted.
            if (jobs_.empty()) {
                return;
            }
            task = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked so other workers can proceed; an exception from the job lands in its
        // future.
        task();
    }
}

void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t index, unsigned worker)>& body) {
    if (count == 0) {
        return;
    }
    unsigned workers = threads == 0 ? default_thread_count() : threads;
    // With 8 threads and 3 indices, 3 workers run, the caller included.
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, count));

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::size_t failure_index = std::numeric_limits<std::size_t>::max();
    std::exception_ptr failure;

    auto work = [&](unsigned worker) {
        while (!failed.load(std::memory_order_relaxed)) {
            std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count) {
                return;
            }
            try {
                body(index, worker);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                // If index 7 fails and then 5, which was already running, the caller gets the
                // exception from 5.
                if (index < failure_index) {
                    failure_index = index;
                    failure = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };

    std::vector<std::thread> helpers;
    helpers.reserve(workers - 1);
    try {
        for (unsigned worker = 1; worker < workers; ++worker) {
            helpers.emplace_back(work, worker);
        }
    } catch (...) {
        // Could not start every thread: the ones running and this one finish the work.
    }
    work(0);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace vornak
