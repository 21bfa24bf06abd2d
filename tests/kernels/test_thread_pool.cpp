#include "kernels/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
        const std::size_t size = (round % 5) * std::size_t{40000};
        std::vector<std::atomic<int>> seen(n);
        spread(n, size, [&](std::size_t i) {
            running.fetch_add(1);
            seen[i].fetch_add(1);
            running.fetch_sub(1);
        });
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
