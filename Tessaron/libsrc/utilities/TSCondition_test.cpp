#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "TSPipeCondition.h"
#include "TSPthreadCondition.h"
#include "TSThreadsFactory.h"
#include "FailureSupport.h"

using found_test::failureMessage;

namespace {

using Clock = std::chrono::steady_clock;

double elapsedMs(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::unique_ptr<TSCondition> make(int kind) {
    TSThreadsFactory factory;
    return std::unique_ptr<TSCondition>(factory.createCondition(kind));
}

}  // namespace

// Behaviour that both kinds share.
class BothConditionKinds : public ::testing::TestWithParam<int> {};

TEST_P(BothConditionKinds, SignalIsTakenOnceAndResetClearsIt) {
    auto condition = make(GetParam());
    ASSERT_NE(condition, nullptr);
    EXPECT_EQ(condition->ConditionType(), GetParam());
    EXPECT_FALSE(condition->WaitWithTimeout(0));
    condition->Signal();
    condition->Signal();
    EXPECT_TRUE(condition->SignaledQ());
    EXPECT_TRUE(condition->SignaledQ());  // asking takes nothing
    EXPECT_TRUE(condition->WaitWithTimeout(0));
    EXPECT_FALSE(condition->WaitWithTimeout(0));  // two signals before a wait make one
    condition->Signal();
    condition->Reset();
    EXPECT_FALSE(condition->SignaledQ());
    EXPECT_FALSE(condition->WaitWithTimeout(1000));
}

TEST_P(BothConditionKinds, WaitsAsLongAsAsked) {
    auto condition = make(GetParam());
    struct Case {
        std::int64_t microseconds;
        double minMs, maxMs;
    };
    // Poll-based waits (the pipe) round 1 to 999 microseconds up to 1 ms; the
    // thread condition keeps microsecond precision.
    double shortest = GetParam() == TSPipeConditionKind ? 0.95 : 0.45;
    const Case cases[] = {{0, 0, 100}, {500, shortest, 100}, {500000, 499, 900}};
    for (const auto& one : cases) {
        auto start = Clock::now();
        EXPECT_FALSE(condition->WaitWithTimeout(one.microseconds));
        double ms = elapsedMs(start);
        EXPECT_GE(ms, one.minMs) << one.microseconds;
        EXPECT_LE(ms, one.maxMs) << one.microseconds;
    }
}

TEST_P(BothConditionKinds, UnlimitedWaitEndsWithTheSignal) {
    auto condition = make(GetParam());
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        condition->Signal();
    });
    auto start = Clock::now();
    EXPECT_TRUE(condition->WaitWithTimeout(-1));
    EXPECT_GE(elapsedMs(start), 140.0);
    signaller.join();
}

TEST_P(BothConditionKinds, EveryWakeUpIsASignal) {
    // Two waiters, one signal: exactly one of them reports it; the other one
    // times out instead of taking a wake-up that was not its own as a signal.
    auto condition = make(GetParam());
    std::atomic<int> signalled{0};
    auto waiter = [&] {
        if (condition->WaitWithTimeout(400000))
            ++signalled;
    };
    std::thread a(waiter), b(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    condition->Signal();
    a.join();
    b.join();
    EXPECT_EQ(signalled.load(), 1);
}

TEST_P(BothConditionKinds, ASignalAtTheDeadlineIsNeitherLostNorDoubled) {
    // The signaller aims at the waiter's deadline. Whichever side wins, the
    // one signal is taken exactly once: by the timed wait or by the poll after it.
    auto condition = make(GetParam());
    for (int i = 0; i < 300; ++i) {
        std::thread signaller([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(900 + (i % 5) * 100));
            condition->Signal();
        });
        bool timed = condition->WaitWithTimeout(1000);
        signaller.join();
        bool later = condition->WaitWithTimeout(0);
        ASSERT_EQ(int(timed) + int(later), 1) << "round " << i;
    }
}

TEST_P(BothConditionKinds, TimeOutsAtTheEndsOfTheRange) {
    // The longest time-out there is still ends with the signal.
    auto condition = make(GetParam());
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        condition->Signal();
    });
    EXPECT_TRUE(condition->WaitWithTimeout(INT64_MAX));
    signaller.join();

    // Only -1 waits without limit: a time left that has gone below zero
    // looks once and does not wait for ever.
    auto start = Clock::now();
    EXPECT_FALSE(condition->WaitWithTimeout(-2));
    EXPECT_FALSE(condition->WaitWithTimeout(INT64_MIN));
    EXPECT_LT(elapsedMs(start), 100.0);
    condition->Signal();
    EXPECT_TRUE(condition->WaitWithTimeout(-2));
}

INSTANTIATE_TEST_SUITE_P(Kinds, BothConditionKinds,
                         ::testing::Values(int(TSPipeConditionKind), int(TSThreadConditionKind)));

TEST(TSPipeCondition, ThreeHundredSignalsTakeTwoWaits) {
    TSPipeCondition condition;
    for (int i = 0; i < 300; ++i)
        condition.Signal();
    EXPECT_TRUE(condition.WaitWithTimeout(0));  // 256 taken, 44 left
    EXPECT_TRUE(condition.WaitWithTimeout(0));
    EXPECT_FALSE(condition.WaitWithTimeout(0));
    for (int i = 0; i < 100000; ++i)  // far beyond the pipe's capacity: never blocks
        condition.Signal();
    condition.Reset();
    EXPECT_FALSE(condition.SignaledQ());
}

TEST(TSThreadsFactory, KindsAndTheirFailures) {
    TSThreadsFactory factory;
    int code = 0;
    EXPECT_EQ(failureMessage([&] { make(2)->Descriptor(); }, &code),
              "pthread condition has no associated file descriptor.");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(failureMessage([&] { delete factory.openConditionWithName("x", 1); }, &code),
              "Pipe mode argument cannot be TSOPEN.");
    EXPECT_EQ(code, 3);
    EXPECT_EQ(failureMessage([&] { delete factory.openConditionWithName("x", 3); }, &code),
              "Unsupported condition type");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(failureMessage([&] { delete factory.createConditionWithName("x", 3); }, &code),
              "Unsupported condition type.");
    EXPECT_EQ(failureMessage([&] { delete factory.createCondition(3); }, &code),
              "Unsupported condition type.");
    std::unique_ptr<TSCondition> opened(factory.openConditionWithName("x", 2));
    EXPECT_EQ(opened->ConditionType(), 2);
    // An unknown lock kind gives up after trying every generated name.
    EXPECT_EQ(factory.createMutexHandle(5, false), nullptr);

    std::unique_ptr<TSMutexHandle> recursive(factory.createMutexHandle(1, true));
    ASSERT_TRUE(recursive->Lock());
    ASSERT_TRUE(recursive->Lock());
    EXPECT_TRUE(recursive->LockedQ());
    EXPECT_TRUE(recursive->Unlock());
    EXPECT_TRUE(recursive->Unlock());
    EXPECT_FALSE(recursive->LockedQ());
}

TEST(TSUnixSyncObject, AnUnusableDirectoryRefusesSyncObjects) {
    TSSetSyncObjectDirectoryCheck([] { return false; });
    TSThreadsFactory factory;
    int code = 0;
    EXPECT_EQ(failureMessage([&] { delete factory.createMutexHandle(1, false); }, &code),
              "Sync object directory not initialized.");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(failureMessage([&] { delete factory.createCondition(1); }),
              "Sync object directory not initialized.");
    // The thread condition is no sync object and is still made.
    std::unique_ptr<TSCondition> thread(factory.createCondition(2));
    EXPECT_NE(thread, nullptr);
    TSSetSyncObjectDirectoryCheck(nullptr);
    std::unique_ptr<TSMutexHandle> mutex(factory.createMutexHandle(1, false));
    EXPECT_NE(mutex, nullptr);
}
