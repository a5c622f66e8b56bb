/*
 * Tests threads, dynamic symbol loading, scoped locks and the worker wrapper against the real
 * system, reading thread names back from /proc. Failures are checked through failureMessage, which
 * yields the exception's text and, where asked, its code. The worker tests share a small loop that
 * counts its rounds under the lock, and they poll that count to know when the worker has got far
 * enough for the next step.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "TSDLL.h"
#include "TSMutex.h"
#include "TSThreadSync.h"
#include "TSThreadsFactory.h"
#include "FailureSupport.h"

using found_test::failureMessage;

namespace {

// Reads the name the kernel holds for one thread of this process. The entry exists only while that
// thread lives, so the caller must ask before it ends.
std::string threadNameInProc(pid_t thread) {
    std::ifstream in("/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(thread) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

void* countCall(void* argument) {
    ++*static_cast<std::atomic<int>*>(argument);
    return nullptr;
}

}  // namespace

TEST(TSThread, RunsFunctionsAndCallablesAndJoinsOnce) {
    // Atomic because the started threads change it; 1 from countCall and 10 from the lambda make
    // the 11 expected below.
    std::atomic<int> calls{0};
    TSThreadsFactory factory;
    std::unique_ptr<TSThread> plain(factory.createThread(countCall, &calls));
    EXPECT_TRUE(plain->join());
    EXPECT_FALSE(plain->isJoinable());
    // A second join on a finished thread still reports success.
    EXPECT_TRUE(plain->join());
    TSThread lambda([&calls] { calls += 10; });
    EXPECT_TRUE(lambda.isJoinable());
    lambda.join();
    EXPECT_EQ(calls.load(), 11);

    int code = 0;
    EXPECT_EQ(failureMessage([&] { delete factory.createThread(nullptr, nullptr); }, &code),
              "Thread function argument cannot be a NULL pointer.");
    EXPECT_EQ(code, 1);
    std::function<void()> empty;
    // An empty std::function is refused with the same text as a null function pointer.
    EXPECT_EQ(failureMessage([&] { TSThread never(empty); }),
              "Thread function argument cannot be a NULL pointer.");
}

TEST(TSThread, ThreadableObjectsRunTheSelectedBody) {
    struct Worker : TSThreadableObject {
        int runThread() override { return first = 1; }
        int runSecondThread() override { return second = 2; }
        int first = 0, second = 0;
    } worker;
    TSThreadsFactory factory;
    // Selected before the thread is created, since the body may start running at once.
    worker.selectThreadBody(&TSThreadableObject::runSecondThread);
    std::unique_ptr<TSThread> thread(factory.createThreadForObject(&worker));
    thread->join();
    EXPECT_EQ(worker.first, 0);
    EXPECT_EQ(worker.second, 2);
}

TEST(TSThread, NamesShowInProcWithTheirPrefix) {
    struct Case {
        const char* name;
        const char* shown;  // null: the thread keeps its earlier name
    };
    // Linux allows 15 characters in a thread name. The prefix takes 3, so 12 more still fit (3 +
    // 12 = 15), while 13 make 16 and the name stays as it was.
    const Case cases[] = {{"Tailer", "TS-Tailer"}, {"TwelveChars1", "TS-TwelveChars1"}, {"ThirteenChar2", nullptr}};
    for (const auto& one : cases) {
        std::string before, after;
        TSThread thread([&] {
            pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
            before = threadNameInProc(self);
            TSSetCurrentThreadName(one.name);
            after = threadNameInProc(self);
        });
        // The join also makes the strings written by the thread ready to be read here.
        thread.join();
        EXPECT_EQ(after, one.shown != nullptr ? std::string(one.shown) : before) << one.name;
    }
}

TEST(TSDLL, LoadsSymbolsAndReportsTheLoadersText) {
    TSDLLLoader loader;
    TSDLL self = loader.loadReferenceToThisProcess();
    EXPECT_NE(self.loadFunctionReference("pthread_setname_np"), nullptr);
    int code = 0;
    std::string missing = failureMessage([&] { (void)self.loadFunctionReference("no_such_symbol_here"); }, &code);
    // A missing symbol and a missing library share code 13; the text must name what was not found.
    EXPECT_EQ(code, 13);
    EXPECT_NE(missing.find("no_such_symbol_here"), std::string::npos) << missing;
    std::string library = failureMessage([&] { (void)loader.loadReferenceToLibrary("/nonexistent/libx.so"); }, &code);
    EXPECT_EQ(code, 13);
    EXPECT_NE(library.find("/nonexistent/libx.so"), std::string::npos) << library;
}

TEST(TSScopedLocks, MutexAndSmartMutex) {
    { TSMutex nothing(nullptr); }  // locks nothing, fails nothing

    TSThreadsFactory factory;
    std::unique_ptr<TSMutexHandle> plain(factory.createMutexHandle(1, false));
    {
        TSMutex hold(plain.get());
        EXPECT_TRUE(plain->LockedQ());
    }
    EXPECT_FALSE(plain->LockedQ());

    TSSmartPointer<TSMutexHandle> shared = factory.createSharedMutexHandle(1, false);
    {
        TSSmartMutex hold(shared);
        // One reference is the test's own, the other is held by the scoped lock until its block
        // ends.
        EXPECT_EQ(shared.referenceCount(), 2u);
        EXPECT_TRUE(shared->LockedQ());
    }
    EXPECT_EQ(shared.referenceCount(), 1u);
    EXPECT_FALSE(shared->LockedQ());

    int code = 0;
    EXPECT_EQ(failureMessage([&] { TSSmartMutex empty{TSSmartPointer<TSMutexHandle>()}; }, &code),
              "Argument cannot be NULL.");
    EXPECT_EQ(code, 3);

    // The scoped lock keeps the handle alive when the last other holder goes.
    auto* survivor = new TSSmartPointer<TSMutexHandle>(factory.createSharedMutexHandle(1, false));
    // From the next line on, the scoped lock holds the last reference, so deleting it must unlock
    // the mutex before the mutex itself goes.
    auto* hold = new TSSmartMutex(*survivor);
    delete survivor;
    delete hold;
}

namespace {

// A worker in the library's usual form: work under the lock, sleep on the
// condition, reset, until asked to shut down.
struct Counter {
    TSThreadSync sync;
    std::atomic<int> wakeUps{0};
    int work = 0;  // guarded by sync's lock
};

void* counterBody(void* argument) {
    auto* counter = static_cast<Counter*>(argument);
    while (!counter->sync.shouldShutdown()) {
        {
            TSMutex hold(counter->sync.getLockHandle());
            ++counter->work;
        }
        counter->sync.wait();
        // The reset comes before the loop looks at the shutdown flag again. A stop signal cleared
        // here is harmless, because the flag was set before that signal was sent.
        counter->sync.reset();
        ++counter->wakeUps;
    }
    return nullptr;
}

// Takes the worker's lock for the read, as work is a plain int.
int workDone(Counter& counter) {
    TSMutex hold(counter.sync.getLockHandle());
    return counter.work;
}

// Waits (at most five seconds) until the worker has done `count` rounds.
bool waitForWork(Counter& counter, int count) {
    for (int i = 0; i < 5000 && workDone(counter) < count; ++i)
        usleep(1000);
    // Counts once more after the last pause, so a round finished during it still passes.
    return workDone(counter) >= count;
}

}  // namespace

TEST(TSThreadSync, StartsReplacesAndStopsItsWorker) {
    Counter counter;
    EXPECT_FALSE(counter.sync.isThreadRunning());
    counter.sync.startThreadWithFunction(counterBody, &counter);
    EXPECT_TRUE(counter.sync.isThreadRunning());
    ASSERT_TRUE(waitForWork(counter, 1));
    counter.sync.signal();
    // Waiting for round 2 shows that the first signal was taken and reset, so the signal sent by
    // the restart cannot merge with it.
    ASSERT_TRUE(waitForWork(counter, 2));
    // Starting again ends the running worker (signal, join) and starts anew.
    counter.sync.startThreadWithFunction(counterBody, &counter);
    EXPECT_TRUE(counter.sync.isThreadRunning());
    ASSERT_TRUE(waitForWork(counter, 3));
    counter.sync.stopThread();
    EXPECT_FALSE(counter.sync.isThreadRunning());
    // Each ended worker woke once from its last wait.
    EXPECT_EQ(counter.wakeUps.load(), 3);
    counter.sync.startThreadWithFunction(counterBody, &counter);
    // The destructor of `counter` ends this worker and returns after the join.
}

TEST(TSThreadSync, SignalBeforeWaitIsNotLost) {
    TSThreadSync sync;
    sync.signal();
    EXPECT_TRUE(sync.waitWithTimeout(0));
    // The wait above took the only signal, so this one runs out after a millisecond.
    EXPECT_FALSE(sync.waitWithTimeout(1000));
    sync.lock();
    EXPECT_TRUE(sync.isLocked());
    sync.unlock();
    EXPECT_FALSE(sync.isLocked());
}
