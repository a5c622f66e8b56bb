#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "TSPollSet.h"

namespace {

using Clock = std::chrono::steady_clock;

double elapsedMs(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (ends[0] >= 0)
            close(ends[0]);
        ends[0] = -1;
    }
    void closeWrite() {
        if (ends[1] >= 0)
            close(ends[1]);
        ends[1] = -1;
    }
    int read() const { return ends[0]; }
    int write() const { return ends[1]; }
    int ends[2]{-1, -1};
};

}  // namespace

TEST(TSPollSet, TimeoutConversion) {
    struct Case {
        std::int64_t microseconds;
        int milliseconds;
    };
    // Only -1 means no limit: a time left that has gone below zero (a
    // caller's deadline already past) waits one millisecond, never for ever.
    const Case cases[] = {{-1, -1},         {0, 0},          {1, 1},
                          {500, 1},         {999, 1},        {1000, 1},
                          {2500, 2},        {500000, 500},   {-2, 1},
                          {INT64_MIN, 1},   {INT64_MAX, INT32_MAX}};
    for (const auto& one : cases)
        EXPECT_EQ(TSPollSet::pollTimeout(one.microseconds), one.milliseconds) << one.microseconds;
}

TEST(TSPollSet, EmptySetsNeverWait) {
    TSPollSet empty;
    auto start = Clock::now();
    EXPECT_FALSE(empty.wait(-1));
    EXPECT_FALSE(empty.waitForModes(-1, 3));
    EXPECT_LT(elapsedMs(start), 50.0);
}

TEST(TSPollSet, ReadableWritableAndHungUpEntries) {
    Pipe data;
    ASSERT_EQ(write(data.write(), "x", 1), 1);
    TSPollSet set;
    set.addDescriptorWithMode(data.read(), 0);
    set.addDescriptor(data.write());  // follows the set's mode, set below
    set.setWatchMode(1);
    ASSERT_TRUE(set.wait(0));
    EXPECT_TRUE(set.isReady(data.read()));
    EXPECT_FALSE(set.isReadyFor(data.read(), 1));  // readable only: result bits cleared
    EXPECT_TRUE(set.isReadyFor(data.write(), 1));
    EXPECT_EQ(set.readyDescriptors(), (TSList<int>{data.read(), data.write()}));

    // The read end of an empty pipe whose writer is gone reports only a hang-up.
    Pipe hung;
    hung.closeWrite();
    TSPollSet plain(hung.read(), 0);
    EXPECT_FALSE(plain.wait(0));
    TSPollSet withErrors(hung.read(), 2);
    // Linux also reports a hang-up as readable (read gives end of file).
    ASSERT_TRUE(withErrors.wait(0));
    EXPECT_TRUE(withErrors.isReady(hung.read()));
}

TEST(TSPollSet, ReadyFlagsStayUntilCleared) {
    Pipe data;
    ASSERT_EQ(write(data.write(), "x", 1), 1);
    TSPollSet set(data.read(), 0);
    ASSERT_TRUE(set.wait(0));
    char byte;
    ASSERT_EQ(read(data.read(), &byte, 1), 1);
    EXPECT_FALSE(set.wait(0));  // times out, yet the earlier flag stands
    EXPECT_TRUE(set.isReady(data.read()));
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(set.getWatchMode(), 0);
    set.addDescriptor(data.read());
    EXPECT_FALSE(set.wait(0));
}

TEST(TSPollSet, WaitForModesLeavesTheSetAlone) {
    Pipe data;
    ASSERT_EQ(write(data.write(), "x", 1), 1);
    TSPollSet set;
    set.addDescriptorWithMode(data.read(), 2);
    set.addDescriptorWithMode(data.write(), 0);
    EXPECT_TRUE(set.waitForModes(0, 2));
    EXPECT_FALSE(set.isReady(data.read()));
    EXPECT_FALSE(set.waitForModes(0, 1));  // no entry watches writability
    TSPollSet copy;
    copy = set;
    EXPECT_EQ(copy.size(), 2u);
}

TEST(TSPollSet, WaitsAsLongAsAskedAndSignalsDoNotCutItShort) {
    struct Case {
        std::int64_t microseconds;
        double minMs, maxMs;
    };
    // 1 to 999 microseconds round up to one millisecond; 0 does not wait.
    const Case cases[] = {{0, 0, 100}, {500, 0.95, 100}, {2500, 1.95, 100}, {100000, 99.5, 400}};
    Pipe idle;
    for (const auto& one : cases) {
        TSPollSet set(idle.read(), 0);
        auto start = Clock::now();
        EXPECT_FALSE(set.wait(one.microseconds));
        double ms = elapsedMs(start);
        EXPECT_GE(ms, one.minMs) << one.microseconds;
        EXPECT_LE(ms, one.maxMs) << one.microseconds;
    }

    // A signal that interrupts poll() is not a time-out: the wait goes on.
    struct sigaction quiet {}, previous{};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &previous), 0);  // no SA_RESTART on purpose
    pthread_t waiter = pthread_self();
    std::thread interrupter([waiter] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            pthread_kill(waiter, SIGUSR1);
        }
    });
    TSPollSet set(idle.read(), 0);
    auto start = Clock::now();
    EXPECT_FALSE(set.wait(300000));
    double ms = elapsedMs(start);
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(ms, 295.0);
    EXPECT_LE(ms, 800.0);
}
