/*
 * Checks the two ways to run work on several threads: parallel_for, which covers an index range
 * and returns when it is finished, and ThreadPool, which hands back a future for each job. Both
 * must carry an exception from a worker to the caller.
 */
#include "foundation/thread_pool.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vornak {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceOnEveryThreadCount) {
    // A count of 0 stands for default_thread_count(), which then bounds the worker numbers below.
    for (unsigned threads : {1u, 2u, 7u, 0u}) {
        std::vector<std::atomic<int>> calls(1000);
        std::atomic<unsigned> highest_worker{0};
        parallel_for(calls.size(), threads, [&](std::size_t index, unsigned worker) {
            calls[index].fetch_add(1);
            unsigned seen = highest_worker.load();
            // Keeps the maximum without a lock: a failed exchange reloads seen, and the loop ends
            // once the stored number is at least this worker's.
            while (worker > seen && !highest_worker.compare_exchange_weak(seen, worker)) {
            }
        });
        for (const auto& count : calls) {
            EXPECT_EQ(count.load(), 1) << threads << " threads";
        }
        EXPECT_LT(highest_worker.load(), threads == 0 ? default_thread_count() : threads);
    }
    parallel_for(0, 4, [](std::size_t, unsigned) { FAIL() << "called for an empty range"; });
}

TEST(ParallelFor, RethrowsTheLowestFailingIndexAndStopsStartingWork) {
    std::atomic<std::size_t> started{0};
    try {
        parallel_for(100000, 4, [&](std::size_t index, unsigned) {
            started.fetch_add(1);
            if (index == 3 || index == 5) {
                throw std::runtime_error("index " + std::to_string(index));
            }
            // Later indices take a while, so that starting all of them would
            // take seconds even while the thread failing index 3 waits for
            // a processor on a loaded machine.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
        FAIL() << "no failure";
    } catch (const std::runtime_error& error) {
        // Index 5 may well throw first on another thread, yet the failure of index 3 has to win.
        EXPECT_STREQ(error.what(), "index 3");
    }
    EXPECT_LT(started.load(), 100000u);
}

TEST(ThreadPool, RunsSubmittedJobsAndCarriesTheirFailures) {
    std::atomic<int> sum{0};
    std::vector<std::future<void>> done;
    {
        ThreadPool pool(3);
        EXPECT_EQ(pool.size(), 3u);
        for (int i = 1; i <= 100; ++i) {
            done.push_back(pool.submit([&sum, i] { sum += i; }));
        }
        auto failing = pool.submit([] { throw std::runtime_error("job failed"); });
        EXPECT_THROW(failing.get(), std::runtime_error);
    }
    // The pool is already destroyed here, so each future must have been completed by then; get()
    // would rethrow a job's failure.
    for (auto& future : done) {
        future.get();
    }
    // 1 + 2 + ... + 100 = 100 * 101 / 2 = 5050.
    EXPECT_EQ(sum.load(), 5050);
}

}  // namespace
}  // namespace vornak
