// A small pool of worker threads for independent jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vornak {

// The number of threads to use when the caller asks for 0: the hardware's
// concurrency, at least 1.
unsigned default_thread_count();

// Fixed-size pool; jobs run in submission order as threads become free. The
// destructor finishes every job already submitted, then joins.
class ThreadPool {
public:
    explicit ThreadPool(unsigned threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(workers_.size()); }

    // The future carries the job's exception, if any.
    std::future<void> submit(std::function<void()> job);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Calls body(index, worker) for every index below count on up to `threads`
// threads (0: default_thread_count()); worker numbers the calling thread from
// 0 to threads - 1, so callers can keep one buffer per worker. After a failure
// no new index is started; once all threads have stopped, the failure of the
// lowest failing index is rethrown.
void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t index, unsigned worker)>& body);

}  // namespace vornak
