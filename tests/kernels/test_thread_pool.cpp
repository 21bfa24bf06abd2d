/*
 * Checks the loops that spread indexes over a thread pool and the background jobs that run beside
 * the caller. Atomic counters show that each index runs once, including in nested loops and in
 * many short calls in a row. Background jobs are checked for waiting, for handing errors to the
 * caller and for giving way to the caller's own loops when started as yielding.
 */
#include "kernels/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace orva::kernels;

TEST(ThreadPool, SpreadRunsEachIndexOnceWhateverTheSize) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1} << 30}) {
        std::vector<std::atomic<int>> seen(1000);
        spread(seen.size(), size, [&](std::size_t i) { seen[i].fetch_add(1); });
        for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    }
}

TEST(ThreadPool, CallsInQuickSuccessionRunEachIndexOnceAndNothingAfterTheyReturn) {
    // Sizes that take one, a few or every helper, with pauses long enough for the helpers to
    // sleep between some of the calls and short enough to find them watching between others.
    std::atomic<int> running{0};
    for (int round = 0; round < 3000; ++round) {
        const std::size_t n = 1 + round % 37;
        // Size cycles through 0 to 160000 in steps of 40000. As 37 and 5 share no factor, the
        // rounds meet each pairing of count and size.
        const std::size_t size = (round % 5) * std::size_t{40000};
        std::vector<std::atomic<int>> seen(n);
        spread(n, size, [&](std::size_t i) {
            running.fetch_add(1);
            seen[i].fetch_add(1);
            running.fetch_sub(1);
        });
        // A callback still active after the return would show here. It would also use seen, which
        // is destroyed at the end of the round.
        ASSERT_EQ(running.load(), 0) << "round " << round;
        for (const auto& s : seen) ASSERT_EQ(s.load(), 1) << "round " << round;
        if (round % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

TEST(ThreadPool, NestedLoopsRunOnThreadsOfTheirOwnWhenThePoolIsBusy) {
    std::vector<std::atomic<int>> seen(64 * 64);
    spread(64, std::size_t{1} << 30, [&](std::size_t i) {
        spread(64, std::size_t{1} << 30, [&](std::size_t j) { seen[i * 64 + j].fetch_add(1); });
    });
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
}

TEST(ThreadPool, BackgroundRunsBesideTheCallerAndRethrowsAtTheWait) {
    Background background;
    background.wait();  // nothing started
    std::atomic<long> sum{0};
    // Each start waits for the job before it, so no wait is needed between rounds. One job adds 0
    // to 99, which is 4950.
    for (int round = 0; round < 3; ++round)
        background.start([&] { spread(100, std::size_t{1} << 30, [&](std::size_t i) { sum += long(i); }); });
    background.wait();
    EXPECT_EQ(sum.load(), 3 * 4950);
    EXPECT_FALSE(background.running());

    background.start([] { throw std::runtime_error("job failed"); });
    EXPECT_THROW(background.wait(), std::runtime_error);
    background.wait();  // the error is reported once
    background.start([] { throw std::runtime_error("dropped"); });
    EXPECT_THROW(background.start([] {}), std::runtime_error);  // the one before is waited for first
    background.wait();
}

TEST(ThreadPool, YieldingJobsLeaveTheCallerAProcessorAndRunTheirLoopsOneAtATime) {
    std::atomic<bool> go{false};
    std::atomic<int> started{0};
    std::atomic<int> active[2] = {0, 0};
    std::atomic<int> overlaps{0};
    std::mutex m;
    std::set<std::thread::id> threads[2];
    std::vector<std::atomic<int>> seen(2 * 64);
    auto job = [&](int j) {
        // j is captured by value because the parameter is gone by the time the job runs; the rest
        // is shared by reference.
        return [&, j] {
            // Reports in and then holds at go, so both jobs are in progress while the caller's
            // loop is measured.
            started.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            spread(64, std::size_t{1} << 30, [&, j](std::size_t i) {
                // Raising the own counter before reading the other means that, of two overlapping
                // callbacks, at least one sees the other.
                active[j].fetch_add(1);
                if (active[1 - j].load() > 0) overlaps.fetch_add(1);
                {
                    std::lock_guard lock(m);
                    threads[j].insert(std::this_thread::get_id());
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                seen[j * 64 + i].fetch_add(1);
                active[j].fetch_sub(1);
            });
        };
    };
    // Declared after the state their jobs refer to, so they are destroyed before it.
    Background first, second;
    first.start(job(0), true);
    second.start(job(1), true);
    while (started.load() < 2) std::this_thread::yield();
    // The caller's loop meanwhile runs on the caller's thread alone.
    std::set<std::thread::id> callers;
    spread(64, std::size_t{1} << 30, [&](std::size_t) {
        {
            std::lock_guard lock(m);
            callers.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    EXPECT_EQ(callers, std::set<std::thread::id>{std::this_thread::get_id()});
    // Released only after the caller's threads are recorded; a job that waited on go after this
    // point would never finish.
    go.store(true);
    first.wait();
    second.wait();
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    // One processor is left to the caller: four threads allow three, while one or two allow one.
    const std::size_t most = std::max<std::size_t>(1, machine_threads() - 1);
    if (most > 1) EXPECT_EQ(overlaps.load(), 0);  // loops on one thread take no turn
    for (const auto& t : threads) EXPECT_LE(t.size(), most);
    // Once they are done, the caller's loops take the pool again.
    std::set<std::thread::id> after;
    spread(64, std::size_t{1} << 30, [&](std::size_t) {
        {
            std::lock_guard lock(m);
            after.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    // The 64 pauses add up to 12.8 ms on one thread, which gives a helper time to join in.
    if (machine_threads() > 1) EXPECT_GT(after.size(), 1u);
}
