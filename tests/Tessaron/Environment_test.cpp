// Environments: parameters, construction and teardown, what the process
// looks like before and after, and failures at every allocation.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "LinkTestSupport.h"
#include "TSDeviceRequest.h"
#include "TSEnvironment.h"
#include "TSException.h"
#include "TSMemoryHooks.h"
#include "tessaron.h"

namespace {

// Counts raw directory entries, so "." and ".." are in the result, and for /proc/self/fd also the
// descriptor that opendir itself holds. These extras are the same at each call, so two results can
// be compared with each other, but one alone is not the number of open descriptors. A folder that
// cannot be opened gives 0.
int entriesIn(const char* folder) {
    int n = 0;
    if (DIR* dir = opendir(folder)) {
        while (readdir(dir) != nullptr)
            ++n;
        closedir(dir);
    }
    return n;
}

// Threads of this process that are not on their way out. A thread the
// library has joined can stay listed in /proc/self/task for a while after
// the join returned: the kernel wakes the joiner early in the thread's
// exit and removes the thread at its end, which a busy machine can delay.
// By the time of the wake-up the thread is marked as exiting (PF_EXITING,
// 0x4, in the flags of its stat line) and runs no code of ours any more.
int runningThreads() {
    constexpr unsigned long kExiting = 0x4;
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            // Skips "." and ".."; the remaining names are thread ids.
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
            std::string line;
            // A thread can end between readdir and this read; its stat file then yields no line
            // and the thread is not counted.
            if (!std::getline(stat, line))
                continue;  // gone meanwhile
            // After the name in parentheses: state, ppid, pgrp, session,
            // tty, tpgid, flags.
            std::istringstream fields(line.substr(line.rfind(')') + 1));
            // The cut is made at the last ')' because a thread's name may hold spaces and
            // parentheses itself. From "12 (a) b) S 1 12" the stream gets " S 1 12", so the first
            // field read is the state again.
            std::string field;
            // Field 0 is the state and field 6 the flags. If the line is too short to reach field
            // 6, flags stays 0 and the thread counts as running.
            unsigned long flags = 0;
            for (int i = 0; i < 7 && fields >> field; ++i)
                if (i == 6)
                    flags = std::stoul(field);
            // Flags of 0x400004 have the exiting bit and are left out, while 0x400000 is counted.
            if ((flags & kExiting) == 0)
                ++n;
        }
        closedir(dir);
    }
    return n;
}

// Asks the kernel instead of sigaction, so the answer covers a handler whoever installed it.
// SigCgt is a hexadecimal mask in which signal s has bit s - 1: for signal 17 a mask of 0x10000 is
// shifted right by 16 and leaves 1. Ignored and default signals have no bit there. Without a
// SigCgt line the result is false.
bool caughtBySignalMask(int signalNumber) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signalNumber - 1) & 1) != 0;
    return false;
}

TEST(EnvironmentParameters, RevisionsAndValidity) {
    // 49 and 25 are accepted in either order and give apiRevision 25. A pair may contain a zero,
    // even two. The pairs 26, 40 and 60, 10 are refused with 28, yet apiRevision is filled in for
    // them as well.
    struct Case {
        std::uint64_t first, second, apiRevision;
        int error;
    } cases[] = {{49, 25, 25, 0}, {25, 49, 25, 0}, {3, 0, 1, 0}, {0, 6, 6, 0},
                 {26, 40, 25, 28}, {60, 10, 25, 28}, {0, 0, 1, 0}};
    for (const Case& c : cases) {
        TSEnvironmentParameters* p = TSNewEnvironmentParameters(c.first, c.second);
        EXPECT_EQ(TSParametersError(p), c.error) << c.first << "," << c.second;
        EXPECT_EQ(p->apiRevision, c.apiRevision) << c.first << "," << c.second;
        // The record's own revision does not depend on the arguments, and a refused pair has it
        // too.
        EXPECT_EQ(p->revision, 49u);
        // An error from construction sticks: no environment can be made from the record, and a
        // setter that would otherwise succeed returns the old error instead of 0.
        if (c.error != 0) {
            EXPECT_EQ(TSCreateEnvironment(p), nullptr);
            EXPECT_EQ(TSSetThreadSafeLinksParameter(p), c.error);
        }
        // The caller still owns the record after a failed creation, so it is deleted on both
        // paths.
        TSDeleteEnvironmentParameters(p);
    }
    TSEnvironmentParameters* p = TSNewEnvironmentParameters(49, 25);
    // The same pair gave 0 from TSParametersError in the table above; TSParametersAnyError answers
    // 30 for a fresh record, so the two calls cannot stand in for each other.
    EXPECT_EQ(TSParametersAnyError(p), 30);
    // Encodings 0 and 65 lie just outside the range and 64 is its upper end. Unlike an error from
    // construction, these refusals do not stick: the valid call that follows returns 0.
    EXPECT_EQ(TSSetEncodingParameter(p, 0), 29);
    EXPECT_EQ(TSSetEncodingParameter(p, 65), 29);
    EXPECT_EQ(TSSetEncodingParameter(p, 64), 0);
    // Encoding e is kept as bit e - 1, so 64 sets bit 63. Comparing the whole word also shows that
    // the two refused calls set no bit.
    EXPECT_EQ(p->textEncodingSet, 1ull << 63);
    // The same pattern for signals: 0 and 61 are refused, 60 is the highest number accepted.
    EXPECT_EQ(TSStopHandlingSignalParameter(p, 0), 29);
    EXPECT_EQ(TSStopHandlingSignalParameter(p, 61), 29);
    EXPECT_EQ(TSStopHandlingSignalParameter(p, 60), 0);
    TSAllocateHook a = nullptr;
    TSReleaseHook r = nullptr;
    // Both output pointers are required; leaving out the second gives 999 even though the first is
    // valid.
    EXPECT_EQ(TSGetAllocParameter(p, &a, nullptr), 999);
    EXPECT_EQ(TSGetAllocParameter(p, &a, &r), 0);
    // Without TSSetAllocParameter the record hands out the process's current allocation hook.
    EXPECT_EQ(a, TSGetMallocHook());
    // A record whose magicValue was overwritten is refused with 29. This step stands last because
    // the record is of no use for further creation afterwards.
    p->magicValue = 1;
    EXPECT_EQ(TSCreateEnvironment(p), nullptr);
    EXPECT_EQ(p->lastError, 29);
    TSDeleteEnvironmentParameters(p);
}

TEST(Environment, VersionsAndIdentity) {
    // Null parameters are allowed here and mean the defaults, which include apiRevision 25.
    TSENV environment = TSCreateEnvironment(nullptr);
    ASSERT_NE(environment, nullptr);
    EXPECT_EQ(environment->apiRevision, 25u);
    int i = 0, r = 0, b = 0;
    TSGetVersionNumbers(environment, &i, &r, &b);
    // These three numbers are fixed expectations and have to move together with the library's
    // version.
    EXPECT_EQ(i, 4);
    EXPECT_EQ(r, 49);
    EXPECT_EQ(b, 2023071999);
    // An identifier may have up to 255 characters. The two setters report in opposite ways:
    // TSSetEnvironmentID returns 1 on success and 0 on failure, while TSSetEnvironmentIDQuiet
    // returns 0 for the "q" that the next check finds stored.
    EXPECT_EQ(TSSetEnvironmentID(environment, std::string(255, 'x').c_str()), 1);
    EXPECT_EQ(TSSetEnvironmentID(environment, std::string(256, 'x').c_str()), 0);
    EXPECT_EQ(TSSetEnvironmentIDQuiet(environment, "q"), 0);
    EXPECT_STREQ(environment->environmentId, "q");
    TSDestroyEnvironment(environment);
}

TEST(Environment, TeardownClosesLinksAndRunsEachReleaseOnce) {
    // Static, because the release callback is a plain function pointer and its lambda therefore
    // cannot capture a local. The reset below keeps the test valid when it is run repeatedly in
    // one process.
    static int released = 0;
    released = 0;
    TSENV environment = TSCreateEnvironment(nullptr);
    for (int n = 0; n < 3; ++n)
        bareLink(environment, 0)->attributes->userDataRelease = [](TSLINK) { ++released; };
    // The test closes none of the three links itself, so the three releases must all come from
    // this call. A release run twice would push the total past 3.
    TSDestroyEnvironment(environment);
    EXPECT_EQ(released, 3);
}

void countingChildHandler(int);
// Atomic because the handler may run on any thread, or in the middle of the polling loop.
std::atomic<int> childSignals{0};
void countingChildHandler(int) { childSignals.fetch_add(1); }

TEST(Environment, SignalDispositionsComeBackExactly) {
    // The library's SIGCHLD handler is in place while an environment lives, so one left by an
    // earlier test would spoil the checks below.
    ASSERT_EQ(TSEnvironmentCount(), 0);
    // Gives a known start: the default action, which must also be what comes back at the end.
    signal(SIGCHLD, SIG_DFL);
    EXPECT_FALSE(caughtBySignalMask(SIGCHLD));
    TSENV environment = TSCreateEnvironment(nullptr);
    EXPECT_TRUE(caughtBySignalMask(SIGCHLD));
    TSDestroyEnvironment(environment);
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    EXPECT_FALSE(caughtBySignalMask(SIGCHLD));

    // A handler the program had first keeps running while two environments
    // live, and is the system's handler again afterwards.
    struct sigaction mine {};
    mine.sa_handler = countingChildHandler;
    // The mask entry and SA_RESTART are there to be looked for afterwards: putting back the
    // function alone would lose them.
    sigemptyset(&mine.sa_mask);
    sigaddset(&mine.sa_mask, SIGUSR2);
    mine.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGCHLD, &mine, nullptr), 0);
    TSENV first = TSCreateEnvironment(nullptr);
    TSENV second = TSCreateEnvironment(nullptr);
    EXPECT_EQ(TSEnvironmentCount(), 2);
    // Cleared before the fork, so that the count belongs to this child.
    childSignals = 0;
    // The child leaves through _exit, which skips the exit handlers and stream buffers it
    // inherited from the test program.
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    // Delivery is asynchronous, so the test polls in steps of 5 ms, at most 1000 times or about 5
    // s, and stops early once the handler has run.
    for (int waited = 0; waited < 5000 && childSignals.load() == 0; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(childSignals.load(), 1);
    // The counting handler does not reap, so the child is collected here; otherwise it would stay
    // as a zombie.
    waitpid(child, nullptr, 0);
    TSDestroyEnvironment(first);
    EXPECT_TRUE(caughtBySignalMask(SIGCHLD));  // the second still handles it
    TSDestroyEnvironment(second);
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, countingChildHandler);
    // Looks at two bits and ignores any others the system may report. SA_RESTART must be set and
    // SA_SIGINFO clear; the latter also means that sa_handler, compared above, is the member in
    // force.
    EXPECT_EQ(now.sa_flags & (SA_RESTART | SA_SIGINFO), SA_RESTART);
    EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR2), 1);
    // Later tests expect SIGCHLD not to be caught, so the counting handler must not outlive this
    // one.
    signal(SIGCHLD, SIG_DFL);
}

// Fails the allocation of that index and the one after it (the library
// tries each allocation twice, so one failure alone would go unseen), in the
// constructing thread only: the library's background threads allocate at
// moments of their own, which would make the sweep depend on timing.
std::atomic<long> allocationsLeft{-2};
// Set before failingMalloc is handed to an environment, so the hook can read it without a lock.
std::thread::id constructingThread;
// Counts down from the index stored in allocationsLeft. With 2, the first two calls see 2 and 1
// and get memory, the next two see 0 and -1 and get null, and the counter then rests at -2, which
// switches the hook off. With 0 the very first two calls fail.
void* failingMalloc(size_t bytes) {
    if (std::this_thread::get_id() == constructingThread && allocationsLeft.load() >= -1) {
        long left = allocationsLeft.fetch_sub(1);
        if (left <= 0 && left >= -1)
            return nullptr;
    }
    // Memory comes from std::malloc, so the matching release hook must be std::free, as the test
    // passes it.
    return std::malloc(bytes);
}

TEST(Environment, FailingAtEveryAllocationLeavesNothingBehind) {
    ASSERT_EQ(TSEnvironmentCount(), 0);
    // A first round starts what lives for the whole process (the global mutexes).
    TSDestroyEnvironment(TSCreateEnvironment(nullptr));
    // The baselines are taken after the warm-up round, since what that round starts for the whole
    // process would otherwise look like a leak of the first attempt.
    TSMallocFunction hooksBefore = TSGetMallocHook();
    int threadsBefore = runningThreads();
    int descriptorsBefore = entriesIn("/proc/self/fd");
    constructingThread = std::this_thread::get_id();
    bool made = false;
    long n = 0;
    // Index n fails in round n, and the first creation that succeeds ends the sweep. The limit of
    // 2000 stops it if creation never succeeds; the check of made after the loop then reports
    // that.
    for (; n < 2000 && !made; ++n) {
        // A new record for each round, so that the error read below belongs to this attempt.
        TSEnvironmentParameters* p = TSNewEnvironmentParameters(49, 25);
        TSSetAllocParameter(p, failingMalloc, std::free);
        // Armed after the record is complete and disarmed right after creation. The countdown thus
        // covers TSCreateEnvironment alone, and teardown, which still runs with this hook, gets
        // its memory normally.
        allocationsLeft = n;
        TSENV environment = TSCreateEnvironment(p);
        allocationsLeft = -2;
        if (environment != nullptr) {
            made = true;
            // No failed attempt before it may have left a count behind.
            EXPECT_NE(TSProcessManagerOf(), nullptr);
            TSDestroyEnvironment(environment);
        } else {
            // A failed creation must leave one of three codes in the record; a 0 here would mean a
            // failure that was never reported.
            int error = TSParametersError(p);
            EXPECT_TRUE(error == 8 || error == 19 || error == 51) << "allocation " << n << ": " << error;
        }
        TSDeleteEnvironmentParameters(p);
        // ASSERT rather than EXPECT from here on: something left behind would upset all later
        // rounds too, and stopping names the first index at fault.
        ASSERT_EQ(TSGetMallocHook(), hooksBefore) << "allocation " << n;
        ASSERT_EQ(TSEnvironmentCount(), 0) << "allocation " << n;
        ASSERT_EQ(runningThreads(), threadsBefore) << "allocation " << n;
        ASSERT_EQ(entriesIn("/proc/self/fd"), descriptorsBefore) << "allocation " << n;
        ASSERT_FALSE(caughtBySignalMask(SIGCHLD)) << "allocation " << n;
    }
    EXPECT_TRUE(made);
    // The loop raises n once more after the success, so n above 20 means that at least 20 rounds
    // failed before it.
    EXPECT_GT(n, 20);  // construction does allocate: the failures were really tried
}

// A world that the test program registers beside the built-in ones when
// armed: making it opens a pipe and takes a block, and being named throws,
// so registration fails after the world exists. Construction must give 19
// and destroy the world (LeakSanitizer sees the block, the count below the
// pipe).
std::atomic<bool> throwingWorldArmed{false};
// One function answers all requests for this world, and the meaning of object changes with the
// request: on creation it is the place to store the world's pointer, on destruction it is that
// pointer itself.
std::int64_t throwingWorld(void* object, TSDeviceRequest request, void*, void*) {
    switch (request) {
    case TSDeviceRequestCreateWorld: {
        int* ends = new int[2];
        // If no pipe can be made, the block is freed at once and object stays unwritten, so there
        // is no world to destroy later.
        if (pipe(ends) != 0) {
            delete[] ends;
            return -1;
        }
        *static_cast<void**>(object) = ends;
        return 0;
    }
    // Undoes both halves of the creation. Two descriptors and one block are what a forgotten call
    // would leave behind.
    case TSDeviceRequestDestroyWorld: {
        int* ends = static_cast<int*>(object);
        close(ends[0]);
        close(ends[1]);
        delete[] ends;
        return 0;
    }
    // Control leaves by the exception, so no return is needed before the default case.
    case TSDeviceRequestGetProtocolName:
        TS_THROW("This world cannot be named.", 1, 0);
    default:
        return -1;
    }
}

}  // namespace

// Stands between two unnamed namespaces because it needs external linkage to be called from
// outside this test. It runs while an environment is being created and adds nothing unless the
// flag is armed, so the other tests see the usual worlds.
void TSRegisterTestWorlds(TSDeviceManager& devices) {
    if (throwingWorldArmed.load())
        devices.registerWorld(throwingWorld);
}

namespace {

TEST(Environment, AWorldThatThrowsAtRegistrationLeavesNothingBehind) {
    ASSERT_EQ(TSEnvironmentCount(), 0);
    // Again a warm-up round, so that what lives for the whole process is already part of the
    // baselines.
    TSDestroyEnvironment(TSCreateEnvironment(nullptr));
    TSMallocFunction hooksBefore = TSGetMallocHook();
    int threadsBefore = runningThreads();
    int descriptorsBefore = entriesIn("/proc/self/fd");
    struct sigaction childBefore {};
    sigaction(SIGCHLD, nullptr, &childBefore);

    TSEnvironmentParameters* p = TSNewEnvironmentParameters(49, 25);
    // Armed around this one creation and disarmed before the first check, so a failing check
    // cannot leave the flag set for later tests.
    throwingWorldArmed = true;
    TSENV environment = TSCreateEnvironment(p);
    throwingWorldArmed = false;
    EXPECT_EQ(environment, nullptr);
    EXPECT_EQ(TSParametersError(p), 19);
    TSDeleteEnvironmentParameters(p);
    EXPECT_EQ(TSEnvironmentCount(), 0);
    EXPECT_EQ(TSGetMallocHook(), hooksBefore);
    EXPECT_EQ(runningThreads(), threadsBefore);
    // A world that was not destroyed would show here as two extra entries, one for each end of the
    // pipe.
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptorsBefore);
    struct sigaction childAfter {};
    sigaction(SIGCHLD, nullptr, &childAfter);
    EXPECT_EQ(childAfter.sa_handler, childBefore.sa_handler);
    EXPECT_FALSE(caughtBySignalMask(SIGCHLD));

    // Disarmed, the same parameters make an environment again.
    environment = TSCreateEnvironment(nullptr);
    // Shows that the failed registration left no state that blocks the next creation.
    EXPECT_NE(environment, nullptr);
    TSDestroyEnvironment(environment);
}

std::atomic<int> usr1Signals{0};
std::atomic<bool> usr1HadInfo{false};
// Takes the three-argument form, which the system calls when SA_SIGINFO is set. The flag is stored
// before the counter goes up, so whoever sees the new count also sees the flag that belongs to it.
void onUsr1(int signalNumber, siginfo_t* info, void*) {
    usr1HadInfo = info != nullptr && info->si_signo == signalNumber;
    usr1Signals.fetch_add(1);
}

TEST(Environment, SignalActionsRunInTheChainAndGoAway) {
    ASSERT_EQ(TSEnvironmentCount(), 0);
    // Ignored by the program itself, so that a stray SIGUSR1 cannot end the
    // test whichever way the chain is taken apart.
    struct sigaction original {};
    struct sigaction before {};
    before.sa_handler = SIG_IGN;
    sigemptyset(&before.sa_mask);
    // The program's previous action is kept in original and put back at the end of the test.
    ASSERT_EQ(sigaction(SIGUSR1, &before, &original), 0);
    TSENV environment = TSCreateEnvironment(nullptr);
    ASSERT_NE(environment, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onUsr1;
    // Tells the library which member of the record holds the function: with this flag it is
    // sa_sigaction.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    {
        // The library keeps its own copy: the caller's record may be gone.
        struct sigaction transient = action;
        EXPECT_EQ(TSAddSignalAction(environment, SIGUSR1, &transient), 0);
        // Overwrites the record before it goes out of scope, so a library that had kept the
        // pointer would find garbage instead of onUsr1.
        std::memset(&transient, 0xff, sizeof transient);
    }
    usr1Signals = 0;
    // raise returns after the handler has run in this thread, so the count can be checked at once,
    // without the polling that the SIGCHLD test needs.
    raise(SIGUSR1);
    EXPECT_EQ(usr1Signals.load(), 1);
    EXPECT_TRUE(usr1HadInfo.load());

    // Each row spoils one argument and leaves the others valid: a null environment gives 32, a
    // signal number outside 1 to 60 gives 29, and a null action gives 58.
    struct Case {
        TSENV environment;
        int signalNumber;
        const struct sigaction* action;
        int result;
    } cases[] = {
        {nullptr, SIGUSR1, &action, 32},
        {environment, 0, &action, 29},
        {environment, 61, &action, 29},
        {environment, SIGUSR1, nullptr, 58},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TSAddSignalAction(c.environment, c.signalNumber, c.action), c.result) << c.signalNumber;

    // Removed by its function, it runs no more.
    auto asFunction = reinterpret_cast<void (*)(int)>(reinterpret_cast<void (*)(void)>(onUsr1));
    // Removal goes by the function's address, so the three-argument handler is passed cast to the
    // one-argument type. The cast only carries the address; the function is not called through it.
    EXPECT_EQ(TSRemoveSignalFunction(environment, SIGUSR1, asFunction), 0);
    // The signal is sent again and the count must stay at 1; with SIG_IGN underneath, the process
    // survives it.
    raise(SIGUSR1);
    EXPECT_EQ(usr1Signals.load(), 1);
    TSDestroyEnvironment(environment);

    struct sigaction after {};
    sigaction(SIGUSR1, nullptr, &after);
    // With the environment gone, the disposition from before its creation must be in force again,
    // not the default one.
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    sigaction(SIGUSR1, &original, nullptr);
}

TEST(PublicInterface, NullArgumentsGiveTheFailureValue) {
    // The locals start with values that the rows can tell apart from a result: count must still be
    // 7 after a failed call, while kind must change from 0 to -1. Rows share them by reference and
    // run in table order, so one row sees what an earlier one wrote; vector[0], for example, is
    // null after TSRequestArgv.
    int count = 7;
    short kind = 0;
    long length = 0;
    char buffer[8];
    char* vector[2] = {buffer, buffer};
    // The failure value differs from function to function: 0, 1, null, or a code such as 29, 32,
    // 58 or 999. Rows for functions without a result return true, so passing means that the call
    // came back. A new row has to state its own value, and any output it expects to be written or
    // left alone.
    struct Case {
        const char* call;
        // A std::function, because some rows capture the locals above and others capture nothing.
        std::function<bool()> failsCleanly;
    } cases[] = {
        {"TSGetErrorCode", [] { return TSGetErrorCode(nullptr) == 1; }},
        {"TSSetErrorCode", [] { return TSSetErrorCode(nullptr, 3) == 0; }},
        {"TSRecoverFromError", [] { return TSRecoverFromError(nullptr) == 0; }},
        {"TSErrorMessage", [] { return TSErrorMessage(nullptr) == nullptr; }},
        {"TSErrorMessageUTF8", [&] { return TSErrorMessageUTF8(nullptr, &count) == nullptr && count == 7; }},
        {"TSErrorMessageUCS2", [&] { return TSErrorMessageUCS2(nullptr, &count) == nullptr && count == 7; }},
        {"TSErrorMessageUTF16", [&] { return TSErrorMessageUTF16(nullptr, &count) == nullptr && count == 7; }},
        {"TSErrorMessageUTF32", [&] { return TSErrorMessageUTF32(nullptr, &count) == nullptr && count == 7; }},
        {"TSCloseLink", [] { TSCloseLink(nullptr); return true; }},
        {"TSLinkEnvironment", [] { return TSLinkEnvironment(nullptr) == nullptr; }},
        {"TSCompleteConnectionForIO", [] { return TSCompleteConnectionForIO(nullptr) == 0; }},
        {"TSDestroyEnvironment", [] { TSDestroyEnvironment(nullptr); return true; }},
        {"TSSetEnvironmentData", [] { return TSSetEnvironmentData(nullptr, 1) == 1; }},
        {"TSEnvironmentData", [] { return TSEnvironmentData(nullptr) == 0; }},
        {"TSGetVersionNumbers", [] {
             // Starts from 0 so that the -1 values can only have been written by the call.
             int i = 0, r = 0, b = 0;
             TSGetVersionNumbers(nullptr, &i, &r, &b);
             return i == -1 && r == -1 && b == -1;
         }},
        {"TSSetEnvironmentID", [] { return TSSetEnvironmentID(nullptr, "x") == 0; }},
        {"TSParametersError", [] { return TSParametersError(nullptr) == 29; }},
        {"TSParametersAnyError", [] { return TSParametersAnyError(nullptr) == 29; }},
        {"TSSetBuiltinWorldsParameter", [] { return TSSetBuiltinWorldsParameter(nullptr, nullptr) == 29; }},
        {"TSSetEncodingParameter", [] { return TSSetEncodingParameter(nullptr, 1) == 29; }},
        {"TSSetThreadSafeLinksParameter", [] { return TSSetThreadSafeLinksParameter(nullptr) == 29; }},
        {"TSStopHandlingSignalParameter", [] { return TSStopHandlingSignalParameter(nullptr, 1) == 29; }},
        {"TSGetAllocParameter", [] { return TSGetAllocParameter(nullptr, nullptr, nullptr) == 29; }},
        {"TSSetAllocParameter", [] { TSSetAllocParameter(nullptr, nullptr, nullptr); return true; }},
        {"TSDeleteEnvironmentParameters", [] { TSDeleteEnvironmentParameters(nullptr); return true; }},
        {"TSAddSignalFunction", [] { return TSAddSignalFunction(nullptr, 1, [](int) {}) == 32; }},
        {"TSRemoveSignalFunction", [] { return TSRemoveSignalFunction(nullptr, 1, nullptr) == 32; }},
        {"TSStopHandlingSignal", [] { return TSStopHandlingSignal(nullptr, 1) == 32; }},
        {"TSStartHandlingSignal", [] { return TSStartHandlingSignal(nullptr, 1) == 32; }},
        {"TSSetDialogFunction", [] { return TSSetDialogFunction(nullptr, 1, nullptr) == 0; }},
        {"TSMayInteract", [] { return TSMayInteract(nullptr, 1) == 0; }},
        {"TSAlert", [] { return TSAlert(nullptr, "x") == 0; }},
        {"TSRequest", [&] { return TSRequest(nullptr, "x", buffer, 8) == 1; }},
        {"TSConfirm", [] { return TSConfirm(nullptr, "x", 1) == 1; }},
        {"TSRequestArgv", [&] { return TSRequestArgv(nullptr, vector, 2, buffer, 8) == 0 && vector[0] == nullptr; }},
        {"TSSplitCommandLine", [&] { return TSSplitCommandLine(nullptr, buffer, vector, 2) == 0; }},
        {"TSJoinCommandLine", [] { return TSJoinCommandLine(nullptr, 0, 0, nullptr) == 0; }},
        {"TSValueListCount", [] { return TSValueListCount(nullptr) == 0; }},
        {"TSValueListRemove", [] { return TSValueListRemove(nullptr, 17, nullptr) == 0; }},
        {"TSValueListRewind", [] { TSValueListRewind(nullptr); return true; }},
        {"TSClearValueList", [] { TSClearValueList(nullptr); return true; }},
        {"TSDisposeValueList", [] { TSDisposeValueList(nullptr); return true; }},
        {"TSValueNodeGet", [&] { return TSValueNodeGet(nullptr, &kind, &length) == nullptr && kind == -1; }},
        {"TSNewValueList", [] { return TSNewValueList(nullptr, nullptr) == nullptr; }},
        {"TSCloneLink", [] { int e = 0; return TSCloneLink(nullptr, "x", &e) == nullptr && e == 999; }},
        {"TSMakeLinkThreadSafe", [] { TSMakeLinkThreadSafe(nullptr); TSMakeLinkNotThreadSafe(nullptr); return true; }},
        {"TSLinkIsOpen", [] { return TSLinkIsOpen(nullptr) == 0 && TSLinkIsLoopback(nullptr) == 0; }},
        {"TSGetLinkName", [] { return TSGetLinkName(nullptr) == nullptr && TSNameOfLink(nullptr) == nullptr; }},
        {"TSSetLinkName", [] { return TSSetLinkName(nullptr, "x") == nullptr; }},
        {"TSLinkSerialNumber", [] { return TSLinkSerialNumber(nullptr) == 0; }},
        {"TSGetUserData", [] { TSSetUserData(nullptr, nullptr, nullptr); return TSGetUserData(nullptr, nullptr) == nullptr; }},
        {"TSDeviceInformation", [&] { long n = 8; return TSDeviceInformation(nullptr, 0x80000000u, buffer, &n) == 0; }},
        {"TSGetLowLevelLinkName", [&] { char* n = nullptr; return TSGetLowLevelLinkName(nullptr, &n) == 0 && n == nullptr; }},
        {"TSSetDeviceYieldFunction", [] { return TSSetDeviceYieldFunction(nullptr, nullptr) == 0; }},
        {"TSDeviceYieldFunction", [] { return TSDeviceYieldFunction(nullptr) == nullptr && TSGetDeviceYieldFunction(nullptr) == nullptr; }},
        {"TSSetDeviceMessageHandler", [] { return TSSetDeviceMessageHandler(nullptr, nullptr) == 0; }},
        {"TSDeviceMessageHandler", [] { return TSDeviceMessageHandler(nullptr) == nullptr && TSGetDeviceMessageHandler(nullptr) == nullptr; }},
        {"TSSendMessage", [] { return TSSendMessage(nullptr, 2) == 0 && TSSendMessageWithArgument(nullptr, 2, 1) == 0; }},
        {"TSReceiveMessage", [] { int k = 5, a = 6; return TSReceiveMessage(nullptr, &k, &a) == 0 && k == 5 && a == 6; }},
        {"TSMessageReady", [] { return TSMessageReady(nullptr) == 0; }},
        {"TSOpenLoopbackLink", [] { int e = 0; return TSOpenLoopbackLink(nullptr, &e) == nullptr && e == 32; }},
        {"TSOpenLinkFromArgs", [] { int e = 0; return TSOpenLinkFromArgs(nullptr, 0, nullptr, &e) == nullptr && e == 32; }},
        {"TSOpenLinkFromString", [] { int e = 0; return TSOpenLinkFromString(nullptr, nullptr, &e) == nullptr && e == 58; }},
        {"TSGetProtocolNames", [] { return TSGetProtocolNames(nullptr, nullptr, nullptr) == 255; }},
        {"TSSetEnvironmentYieldFunction", [] { return TSSetEnvironmentYieldFunction(nullptr, nullptr) == 0 && TSEnvironmentYieldFunction(nullptr) == nullptr; }},
        {"TSAddLinkLogFile", [] { return TSAddLinkLogFile(nullptr, "x") == 0 && TSResumeLinkLog(nullptr) == 0; }},
        {"TSPauseLinkLog", [] { return TSPauseLinkLog(nullptr) == 0 && TSRemoveLinkLogFile(nullptr, "x") == 0 && TSStopLinkLog(nullptr) == 0; }},
        {"TSLogFileNameForLink", [] { char* n = nullptr; TSSetLinkLogRole(nullptr, 1); return TSLogFileNameForLink(nullptr, &n) == 0; }},
        {"TSGetLinksInEnvironment", [] { TSLINK* l = nullptr; long c = 3; return TSGetLinksInEnvironment(nullptr, &l, &c) == 1 && l == nullptr && c == 0; }},
        {"TSGetArrayLong", [] { void* d = nullptr; int64_t* m = nullptr; int64_t n = 0; return TSGetArrayLong(nullptr, &d, &m, nullptr, &n, 0) == 0; }},
        {"TSGetArrayOfInt32", [] { int* d = nullptr; int* m = nullptr; int n = 0; return TSGetArrayOfInt32(nullptr, &d, &m, nullptr, &n) == 0; }},
        {"TSDisposeArray", [] { TSDisposeArray(nullptr, nullptr, nullptr, nullptr, 0); TSDisposeArrayLong(nullptr, nullptr, nullptr, nullptr, 0); return true; }},
        {"TSGetInt32List", [] { int* d = nullptr; int n = 3; return TSGetInt32List(nullptr, &d, &n) == 0 && n == 3; }},
        {"TSDisposeInt32List", [] { TSDisposeInt32List(nullptr, nullptr); return true; }},
        {"TSGetArrayShape", [] { TSArrayCursor c; return TSGetArrayShape(nullptr, &c) == 0; }},
        {"TSDeliverArrayElements", [] { TSArrayCursor c; return TSDeliverArrayElements(nullptr, &c) == 0; }},
        {"TSGetArrayNumbers", [] { double v; return TSGetArrayNumbers(nullptr, nullptr, &v, 1, 246) == 0; }},
        {"TSGetArrayNumbersCounted", [] { long n = 1; double v; return TSGetArrayNumbersCounted(nullptr, nullptr, nullptr, &v, &n, 246) == 0; }},
        {"TSMeasureArray", [] { TSArrayCursor* c = nullptr; int k = 0; return TSMeasureArray(nullptr, nullptr, &c, nullptr, &k) == 0 && c == nullptr; }},
        {"TSReleaseArrayCursor", [] { TSReleaseArrayCursor(nullptr, nullptr, nullptr); return true; }},
        {"TSCopyExpression", [] { return TSCopyExpression(nullptr, nullptr) == 0; }},
        {"TSCopyPendingInput", [] { return TSCopyPendingInput(nullptr, nullptr) == 0; }},
        {"TSHasPendingInput", [] { return TSHasPendingInput(nullptr) == 0; }},
        {"TSPollLinks", [] { TSLINK l = nullptr; return TSPollLinks(nullptr, &l, 1, 0, 0) == -1 && TSPollLinks(nullptr, &l, 0, 0, 0) == -3; }},
        {"TSWaitForInput", [] { return TSWaitForInput(nullptr) == 2 && TSWaitForInputWithCallback(nullptr, nullptr) == 2; }},
        {"TSGetLinkNameWithLength", [] { long n = 3; return TSGetLinkNameWithLength(nullptr, &n) == nullptr && n == 0; }},
        {"TSGetLinkNameUCS2", [] { int n = 3; return TSGetLinkNameUCS2(nullptr, &n) == nullptr && n == 0; }},
        {"TSGetLinkNameUTF16", [] { int n = 3; return TSGetLinkNameUTF16(nullptr, &n) == nullptr && n == 0; }},
        {"TSGetLinkNameUTF32", [] { int n = 3; return TSGetLinkNameUTF32(nullptr, &n) == nullptr && n == 0; }},
        {"TSReleaseLinkName", [] {
             TSReleaseLinkName(nullptr, nullptr);
             TSReleaseLinkNameUCS2(nullptr, nullptr);
             TSReleaseLinkNameUTF16(nullptr, nullptr);
             TSReleaseLinkNameUTF32(nullptr, nullptr);
             return true;
         }},
        {"TSGetLinkSerialNumber", [] { return TSGetLinkSerialNumber(nullptr) == 0; }},
        {"TSCompilerIDUTF16", [] { const unsigned short* t = nullptr; return TSCompilerIDUTF16(nullptr, &t, nullptr) == 0 && t == nullptr; }},
        {"TSReleaseCompilerIDUTF8", [] {
             TSReleaseCompilerIDUTF8(nullptr, nullptr);
             TSReleaseCompilerIDUCS2(nullptr, nullptr);
             TSReleaseCompilerIDUTF16(nullptr, nullptr);
             TSReleaseCompilerIDUTF32(nullptr, nullptr);
             return true;
         }},
        {"TSGetVersionNumbers64", [] { int64_t i = 0, r = 0; TSGetVersionNumbers64(nullptr, &i, &r); return i == -1 && r == -1; }},
        {"TSAddSignalAction", [] { return TSAddSignalAction(nullptr, 1, nullptr) == 32; }},
        {"TSGroupLinkArguments", [&] { return TSGroupLinkArguments(nullptr, vector, vector + 2) == nullptr; }},
        // An empty vector is not a null case: it opens the parent connection
        // on standard input and output, which the pipes world takes.
        {"TSOpenLinkInNewEnvironment", [] {
             // Writable arrays, since the argument vector is of type char* and string literals are
             // not. The protocol name is one that no world answers to, so opening fails; the count
             // of 2 leaves out the closing null.
             char protocol[] = "-linkprotocol", none[] = "NoSuchProtocol";
             char* words[] = {protocol, none, nullptr};
             return TSOpenLinkInNewEnvironment(2, words) == nullptr;
         }},
        {"TSYieldRecord", [] {
             // The five calls without a result must accept a null record, and the two getters must
             // then answer 0.
             TSYieldRecordPrepare(nullptr);
             TSYieldRecordInit(nullptr, 1);
             TSYieldRecordSetTimeout(nullptr, 1);
             TSYieldRecordSetCount(nullptr, 1);
             TSYieldRecordDone(nullptr);
             return TSYieldRecordGetTimeout(nullptr) == 0 && TSYieldRecordGetCount(nullptr) == 0;
         }},
        {"TSSetYieldParameter", [] { long n = 8; return TSSetYieldParameter(nullptr, 1, &n, &n) == 0 && TSGetYieldParameter(nullptr, 1, &n, &n) == 0; }},
        {"TSCallYieldFunction", [] { TSCallMessageHandler(nullptr, nullptr, 1, 2); return TSCallYieldFunction(nullptr, nullptr, nullptr) == 0; }},
    };
    // EXPECT lets the remaining rows run after a failure, and the printed name tells which call it
    // was.
    for (const Case& c : cases)
        EXPECT_TRUE(c.failsCleanly()) << c.call;
}

}  // namespace
