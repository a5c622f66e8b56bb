#pragma once
// A stress run of the foundation: eight threads share one memory pool through
// TSSmartPointer copies and one TSSmartMutex-guarded state, and hand a baton
// round a ring of alternating pipe and thread conditions. Between turns every
// thread works on the pool and the shared state at the same time as the
// others. Built into the unit tests (AddressSanitizer) and into a separate
// ThreadSanitizer program.

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TSMemoryPool.h"
#include "TSMutex.h"
#include "TSThread.h"
#include "TSThreadsFactory.h"

namespace foundation_test {

// Returns "" when every check held, else the first failure.
inline std::string runFoundationStress(int rounds) {
    constexpr int kThreads = 8;
    constexpr std::uint64_t kBlock = 32;
    TSThreadsFactory factory;

    auto pool = TSMemoryPool::create();
    pool->setBytesInEachObject(kBlock);
    TSSmartPointer<TSMutexHandle> stateLock = factory.createSharedMutexHandle(1, false);

    // Shared state, guarded by stateLock.
    int turn = 0;
    long batonPasses = 0;
    long freeWork = 0;

    std::vector<std::unique_ptr<TSCondition>> ring;
    for (int i = 0; i < kThreads; ++i)
        ring.emplace_back(factory.createCondition(i % 2 == 0 ? TSPipeConditionKind : TSThreadConditionKind));

    std::atomic<bool> failed{false};
    std::string failure;  // written once, by the thread that sets `failed` first
    auto fail = [&](const std::string& why) {
        bool expected = false;
        if (failed.compare_exchange_strong(expected, true))
            failure = why;
        for (auto& condition : ring)  // wake everyone so the run ends
            condition->Signal();
    };

    auto body = [&](int index) {
        TSSetCurrentThreadName("Stress" + TSString(std::to_string(index).c_str()));
        TSSmartPointer<TSMemoryPool> myPool(pool);  // a holder of this thread's own
        for (int round = 0; round < rounds && !failed.load(); ++round) {
            if (!ring[index]->WaitWithTimeout(10000000)) {
                fail("thread " + std::to_string(index) + " waited 10 s for its turn");
                return;
            }
            if (failed.load())
                return;
            {
                TSSmartMutex hold(stateLock);
                if (turn != index) {
                    fail("thread " + std::to_string(index) + " woke on turn " + std::to_string(turn));
                    return;
                }
                turn = (index + 1) % kThreads;
                ++batonPasses;
            }
            ring[(index + 1) % kThreads]->Signal();

            // Work at the same time as the other threads.
            std::uint64_t tokens[4];
            for (auto& token : tokens) {
                token = myPool->acquireToken();
                std::memset(myPool->bytesForToken(token), index, kBlock);
            }
            for (int copies = 0; copies < 8; ++copies) {
                TSSmartPointer<TSMemoryPool> extra(myPool);
                TSSmartPointer<TSMemoryPool> another;
                another = extra;
                (void)another->objectsInUse();
            }
            for (auto token : tokens) {
                unsigned char* bytes = myPool->bytesForToken(token);
                if (bytes[0] != index || bytes[kBlock - 1] != index) {
                    fail("a pool block was written by two threads");
                    return;
                }
                myPool->releaseToken(token);
            }
            TSSmartMutex hold(stateLock);
            ++freeWork;
        }
    };

    std::vector<std::unique_ptr<TSThread>> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(new TSThread([&body, i] { body(i); }));
    ring[0]->Signal();
    for (auto& thread : threads)
        thread->join();

    if (failed.load())
        return failure;
    TSSmartMutex hold(stateLock);
    long expected = long(kThreads) * rounds;
    if (batonPasses != expected || freeWork != expected)
        return "passes " + std::to_string(batonPasses) + ", work " + std::to_string(freeWork) +
               ", expected " + std::to_string(expected);
    if (pool->objectsInUse() != 0)
        return std::to_string(pool->objectsInUse()) + " pool tokens still in use";
    if (pool.referenceCount() != 1)
        return "the pool holder count ended at " + std::to_string(pool.referenceCount());
    if (stateLock.referenceCount() != 2)  // stateLock and this scoped lock
        return "the state lock count ended at " + std::to_string(stateLock.referenceCount());
    return "";
}

}  // namespace foundation_test
