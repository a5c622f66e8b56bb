/*
 * Drives the signal handler manager with real signals in a real process and judges it by what the
 * kernel and the handlers report afterwards. Most tests follow one path: put a known disposition
 * in place, register library handlers on a manager, start handling, deliver a signal, then compare
 * counters and sigaction() results. The handlers share global counters, so the in-process tests
 * that count calls reset them first. A disposition that a test installs outlasts it unless it is
 * put back. Cases that may end the process run as death tests in a child, judged by exit status
 * and stderr.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "TSException.h"
#include "TSSignalHandlerManager.h"

namespace {

// Atomic because a handler can interrupt the code that reads the counter, on whichever thread the
// signal lands; a lock-free atomic is one of the few objects a handler may touch.
std::atomic<int> embedderCalls{0};
std::atomic<int> libraryCalls{0};
std::atomic<int> secondLibraryCalls{0};
void embedderHandler(int) { embedderCalls.fetch_add(1); }
void libraryHandler(int) { libraryCalls.fetch_add(1); }
void secondLibraryHandler(int) { secondLibraryCalls.fetch_add(1); }
// Leaves its trace on stderr because a counter would die with the child process of a death test,
// whose parent sees only the exit status and this text. It uses write() since stdio is not safe
// inside a signal handler.
void markerHandler(int) {
    const char text[] = "library handler ran\n";
    (void)!write(2, text, sizeof text - 1);
}

void resetCounters() {
    embedderCalls = 0;
    libraryCalls = 0;
    secondLibraryCalls = 0;
}

// Holds the parts of a struct sigaction in a form that can be compared with ==, which the C
// structure does not offer.
struct Disposition {
    std::uintptr_t function;
    int flags;
    // One character for each signal from 1 to 64, signal 1 first: a mask holding only signal 12
    // has its '1' at index 11.
    std::string mask;
};

// Every signal's disposition as the kernel reports it.
std::array<Disposition, 65> allDispositions() {
    // Indexed by signal number, so 64 signals need 65 entries and entry 0 stays unused.
    std::array<Disposition, 65> result{};
    for (int signal = 1; signal <= 64; ++signal) {
        struct sigaction action {};
        // A null new action makes this a pure query. Signals the C library keeps for itself are
        // refused; their entries stay zeroed in both snapshots and so compare equal.
        if (sigaction(signal, nullptr, &action) != 0)
            continue;
        std::string mask;
        for (int member = 1; member <= 64; ++member)
            mask += sigismember(&action.sa_mask, member) == 1 ? '1' : '0';
        // The C library adds its restorer flag (0x04000000) to every action it
        // installs; a default action never installed reports 0. Not a change.
        result[signal] = {reinterpret_cast<std::uintptr_t>(action.sa_handler),
                          action.sa_flags & ~0x04000000, mask};
    }
    return result;
}

// Keeps only the ignored, caught and blocked masks, since other lines of the status file, such as
// memory use, change between two reads.
std::string statusLines(const std::string& text) {
    std::istringstream in(text);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigCgt:", 0) == 0 ||
            line.rfind("SigBlk:", 0) == 0)
            kept += line + "\n";
    return kept;
}

// A second witness beside allDispositions(): it takes the masks from the kernel without going
// through sigaction(), and covers the blocked signals too.
std::string ownStatus() {
    std::ifstream in("/proc/self/status");
    std::stringstream text;
    text << in.rdbuf();
    return statusLines(text.str());
}

// What a freshly started program inherits: /proc/self/status of grep itself.
std::string childStatus() {
    // Starting a program resets caught signals to the default but passes on ignored and blocked
    // ones, so only those two lines can show something leaking into children. The time limit keeps
    // a stuck child from hanging the test.
    FILE* pipe = popen("timeout 10 grep -E '^Sig(Ign|Blk)' /proc/self/status", "r");
    if (pipe == nullptr)
        return "popen failed";
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        text += buffer;
    pclose(pipe);
    return text;
}

}  // namespace

// The dump has one digit for each signal from 1 to 60, and a fresh set contains them all. Removing
// both ends, 1 and 60, gives '0', 58 times '1', then '0', which would expose a range that is off
// by one.
TEST(TSSignalHandlerDispositionSet, MembershipAndDump) {
    TSSignalHandlerDispositionSet set;
    std::ostringstream fresh;
    fresh << set;
    EXPECT_EQ(fresh.str(), "<TSSignalHandlerDispositionSet>" + std::string(60, '1') +
                               "</TSSignalHandlerDispositionSet>");
    set.removeSignal(1);
    set.removeSignal(60);
    set.removeSignal(0);   // out of range: nothing
    set.removeSignal(61);
    EXPECT_FALSE(set.containsSignal(1));
    EXPECT_TRUE(set.containsSignal(2));
    EXPECT_FALSE(set.containsSignal(61));
    std::ostringstream dump;
    dump << set;
    EXPECT_EQ(dump.str(), "<TSSignalHandlerDispositionSet>0" + std::string(58, '1') +
                              "0</TSSignalHandlerDispositionSet>");
    // A new set serves as the full reference: it must differ while 1 and 60 are missing and match
    // once addAllSignals() has put them back.
    TSSignalHandlerDispositionSet all;
    EXPECT_NE(set, all);
    set.addAllSignals();
    EXPECT_EQ(set, all);
}

// Takes the manager through a whole life between two snapshots of all dispositions. The snapshots
// must be taken after the test's own sigaction() calls and before the manager exists, or they
// would not describe what it has to give back.
TEST(TSSignalHandlerManager, EmbedderHandlerSurvivesAndEveryDispositionComesBackExactly) {
    resetCounters();
    struct sigaction own {};
    own.sa_handler = embedderHandler;
    sigemptyset(&own.sa_mask);
    // The extra mask member and the SA_NODEFER flag make this action distinctive: a restore that
    // brought back only the function would fail the comparison of flags and masks at the end.
    sigaddset(&own.sa_mask, SIGUSR2);
    own.sa_flags = SA_RESTART | SA_NODEFER;
    ASSERT_EQ(sigaction(SIGHUP, &own, nullptr), 0);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGCHLD, &defaults, nullptr), 0);

    const auto before = allDispositions();
    const std::string ownBefore = ownStatus();
    const std::string childBefore = childStatus();
    // Guards the later comparison: if popen() failed both times, the two equal error texts would
    // pass as an unchanged child.
    ASSERT_NE(childBefore.find("SigIgn"), std::string::npos) << childBefore;
    {
        // On the heap so that the test decides when it goes, after the second manager has come and
        // gone.
        auto* manager = new TSSignalHandlerManager;
        manager->addFunctionHandler(SIGHUP, libraryHandler, false);
        manager->addFunctionHandler(SIGCHLD, libraryHandler, false);
        manager->addFunctionHandler(SIGUSR1, libraryHandler, false);
        manager->startHandlingSignals();
        struct sigaction installed {};
        sigaction(SIGHUP, nullptr, &installed);
        // The test's own action had no SA_SIGINFO, so finding it here shows that the dispatcher
        // has taken the handler's place. SA_RESTART has to be there as well, or calls interrupted
        // by the signal would fail with EINTR.
        EXPECT_NE(installed.sa_flags & SA_RESTART, 0);
        EXPECT_NE(installed.sa_flags & SA_SIGINFO, 0);

        // The program's own handler runs, the library's does not, and the
        // process lives on with the dispatcher still in place.
        ASSERT_EQ(raise(SIGHUP), 0);
        // raise() returns only after the handler has run on this thread, so the counters can be
        // read at once without waiting.
        EXPECT_EQ(embedderCalls.load(), 1);
        EXPECT_EQ(libraryCalls.load(), 0);
        ASSERT_EQ(raise(SIGHUP), 0);
        EXPECT_EQ(embedderCalls.load(), 2);
        // Other signals run every handler.
        ASSERT_EQ(raise(SIGUSR1), 0);
        EXPECT_EQ(libraryCalls.load(), 1);

        // A second manager going leaves everything in place; the last one restores.
        { TSSignalHandlerManager second; }
        EXPECT_TRUE(TSSignalHandlerManager::currentlyHandlingSignals());
        // No stopHandlingSignals() comes first: the destructor of the last manager has to restore
        // everything by itself.
        delete manager;
    }
    EXPECT_FALSE(TSSignalHandlerManager::currentlyHandlingSignals());
    const auto after = allDispositions();
    for (int signal = 1; signal <= 64; ++signal) {
        EXPECT_EQ(after[signal].function, before[signal].function) << "signal " << signal;
        EXPECT_EQ(after[signal].flags, before[signal].flags) << "signal " << signal;
        EXPECT_EQ(after[signal].mask, before[signal].mask) << "signal " << signal;
    }
    EXPECT_EQ(ownStatus(), ownBefore);
    EXPECT_EQ(childStatus(), childBefore);
    // The restore has just put embedderHandler back, as it should; without this line later tests
    // would start with it.
    signal(SIGHUP, SIG_DFL);
}

TEST(TSSignalHandlerManager, StoppingGivesBackDefaultNotIgnore) {
    // A default SIGCHLD turned into SIG_IGN would make the kernel discard
    // every child's exit status.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGCHLD, &defaults, nullptr), 0);
    TSSignalHandlerManager manager;
    manager.addFunctionHandler(SIGCHLD, libraryHandler, false);
    manager.startHandlingSignals();
    // Stops while the handler is still registered, so giving back the default cannot depend on the
    // table being emptied first.
    manager.stopHandlingSignals();
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    // Checks the effect as well as the pointer: with SIGCHLD ignored, waitpid() would fail with
    // ECHILD instead of returning the child and its exit code 7.
    pid_t child = fork();
    if (child == 0)
        _exit(7);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    manager.removeFunctionHandler(SIGCHLD, libraryHandler);
}

TEST(TSSignalHandlerManager, ChainsTheHandlerThatWasThereBefore) {
    // Like the front end: its SIGCHLD handler is installed before the library starts.
    resetCounters();
    struct sigaction frontEnd {};
    frontEnd.sa_handler = embedderHandler;
    sigemptyset(&frontEnd.sa_mask);
    frontEnd.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGCHLD, &frontEnd, nullptr), 0);
    {
        TSSignalHandlerManager manager;
        manager.addFunctionHandler(SIGCHLD, libraryHandler, false);
        manager.addFunctionHandler(SIGCHLD, libraryHandler, true);  // same function: first stays
        manager.addFunctionHandler(SIGCHLD, secondLibraryHandler, false);
        manager.startHandlingSignals();
        auto handlers = manager.handlersForSignal(SIGCHLD);
        // Four handlers were offered but three count: the front end's, taken over from the system,
        // and the two library functions. The repeated libraryHandler adds no entry.
        ASSERT_EQ(handlers.size(), 3u);
        for (const auto& handler : handlers) {
            // The first registration passed false and the repeat passed true, so false here shows
            // that the repeat did not overwrite the first entry.
            if (handler.handlerFunction() == reinterpret_cast<std::uintptr_t>(libraryHandler)) {
                EXPECT_FALSE(handler.previouslyExists());
            }
        }
        pid_t child = fork();
        if (child == 0)
            _exit(0);
        // The child's exit arrives at its own time, so this polls for up to 500 times 2 ms, about
        // a second. A handler that interrupts this thread finishes before the loop goes on, so the
        // library's counts are final too once the front end's is seen.
        for (int i = 0; i < 500 && embedderCalls.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(embedderCalls.load(), 1);
        EXPECT_EQ(libraryCalls.load(), 1);
        EXPECT_EQ(secondLibraryCalls.load(), 1);
        int status = 0;
        // The child can still be collected here, which shows that none of the chained handlers has
        // reaped it.
        EXPECT_EQ(waitpid(child, &status, 0), child);

        // Removing handlers of the library leaves the front end's alone;
        // removing that one, the last, puts it back into the system exactly.
        manager.removeFunctionHandler(SIGCHLD, libraryHandler);
        manager.removeFunctionHandler(SIGCHLD, secondLibraryHandler);
        manager.removeHandler(TSSignalHandler(SIGCHLD, embedderHandler, true, true, true));
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ(now.sa_handler, embedderHandler);
        EXPECT_NE(now.sa_flags & SA_RESTART, 0);
        // SA_SIGINFO gone means that the front end's original action is installed again, not the
        // dispatcher calling it.
        EXPECT_EQ(now.sa_flags & SA_SIGINFO, 0);
    }
    signal(SIGCHLD, SIG_DFL);
}

TEST(TSSignalHandlerManager, SignalsOutsideTheDispositionSetAreLeftAlone) {
    TSSignalHandlerManager manager;
    TSSignalHandlerDispositionSet set;
    // The set has to be in place before the handler is added: addFunctionHandler() then leaves no
    // entry for SIGUSR2, and starting leaves its disposition at the default.
    set.removeSignal(SIGUSR2);
    TSSignalHandlerManager::setDispositionSet(set);
    EXPECT_FALSE(TSSignalHandlerManager::isSignalInDispositionSet(SIGUSR2));
    manager.addFunctionHandler(SIGUSR2, libraryHandler, false);
    EXPECT_TRUE(manager.handlersForSignal(SIGUSR2).empty());
    manager.startHandlingSignals();
    struct sigaction now {};
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    manager.stopHandlingSignals();
    // The set is changed through the class, not through this manager, so SIGUSR2 is put back in
    // for whatever runs later.
    TSSignalHandlerManager::setSignalDisposition(SIGUSR2, true);
    EXPECT_TRUE(TSSignalHandlerManager::isSignalInDispositionSet(SIGUSR2));
}

TEST(TSSignalHandlerManagerDeathTest, HangUpWithOnlyLibraryHandlersEndsTheProcess) {
    // The threadsafe style runs the test program afresh for the child instead of only forking, so
    // the child starts with its own counters at zero.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both halves matter: dying by SIGHUP shows the default action was carried out, and the text
    // shows the library's handler ran before it. The _exit(0) is reached only if the process
    // wrongly survives, and then fails the check.
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_DFL);
            TSSignalHandlerManager manager;
            manager.addFunctionHandler(SIGHUP, markerHandler, false);
            manager.startHandlingSignals();
            raise(SIGHUP);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGHUP), "library handler ran");
}

// The program's own hang-up handler decides. One that carries on runs
// alone; one that ends the process by the signal (cleaning up its own files
// first, then the default action raised again) has the library's handlers
// run after it, so the library's clean-up is not skipped.
void programHandlerThatEnds(int signal) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    // A signal is normally blocked while its handler runs, so this raise stays pending and the
    // default action strikes once the signal is unblocked. The test below expects the library's
    // handlers to have run by then.
    raise(signal);
}

TEST(TSSignalHandlerManagerDeathTest, ProgramHandlerThatEndsTheProcessIsFollowedByTheLibrarys) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGHUP, programHandlerThatEnds);
            TSSignalHandlerManager manager;
            manager.addFunctionHandler(SIGHUP, markerHandler, false);
            manager.startHandlingSignals();
            kill(getpid(), SIGHUP);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGHUP), "library handler ran");
    // The handler that carries on: code 42 requires exactly one call of the program's handler and
    // none of the library's, and the pattern requires an empty stderr.
    EXPECT_EXIT(
        {
            signal(SIGHUP, embedderHandler);
            TSSignalHandlerManager manager;
            manager.addFunctionHandler(SIGHUP, libraryHandler, false);
            manager.startHandlingSignals();
            kill(getpid(), SIGHUP);
            _exit(embedderCalls.load() == 1 && libraryCalls.load() == 0 ? 42 : 1);
        },
        ::testing::ExitedWithCode(42), "^$");
}

// Ignored before the library came (nohup): no library handler runs and the
// process carries on; a real fault is still fatal, after the handlers.
TEST(TSSignalHandlerManagerDeathTest, IgnoredEndingSignalRunsNothingAndTheProcessCarriesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int signal;
        bool fromKill;  // else raised by the thread itself (also "sent")
    };
    // SIGSEGV and SIGBUS sent with kill() come from a sender, not from a bad memory access, so
    // ignoring them is honoured as for SIGHUP. A genuine fault is the next test's case.
    for (Case c : {Case{SIGHUP, true}, Case{SIGHUP, false}, Case{SIGSEGV, true}, Case{SIGBUS, true}}) {
        SCOPED_TRACE(c.signal);
        // The two handlers cover each other: one would spoil exit code 42, the other the empty
        // stderr. The raise after stopping would kill the child if the signal came back as default
        // instead of ignored.
        EXPECT_EXIT(
            {
                signal(c.signal, SIG_IGN);
                TSSignalHandlerManager manager;
                manager.addFunctionHandler(c.signal, libraryHandler, false);
                manager.addFunctionHandler(c.signal, markerHandler, false);
                manager.startHandlingSignals();
                if (c.fromKill)
                    kill(getpid(), c.signal);
                else
                    raise(c.signal);
                // Still ignored once the library lets go.
                manager.stopHandlingSignals();
                raise(c.signal);
                _exit(libraryCalls.load() == 0 ? 42 : 1);
            },
            ::testing::ExitedWithCode(42), "^$");
    }
}

TEST(TSSignalHandlerManagerDeathTest, IgnoredSegmentationFaultStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The page allows no access, so the write is sure to fault, and volatile keeps the store from
    // being optimised away. The kernel does not let a process ignore a genuine fault, so the
    // expected end is death by SIGSEGV after the marker.
    EXPECT_EXIT(
        {
            signal(SIGSEGV, SIG_IGN);
            TSSignalHandlerManager manager;
            manager.addFunctionHandler(SIGSEGV, markerHandler, false);
            manager.startHandlingSignals();
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 1;
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "library handler ran");
}

TEST(TSSignalHandlerManager, BlockingReadSurvivesChildSignal) {
    resetCounters();
    signal(SIGCHLD, SIG_DFL);
    TSSignalHandlerManager manager;
    manager.addFunctionHandler(SIGCHLD, libraryHandler, false);
    manager.startHandlingSignals();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Taken before the helper starts, so that the signal can be aimed at this thread; one sent to
    // the whole process could land on the helper and never interrupt read().
    pthread_t reader = pthread_self();
    // The signal comes at about 100 ms, when this thread should be waiting in read(), and the byte
    // at about 200 ms. Without a restart, read() would return -1 with EINTR in between, before
    // there is anything to read.
    std::thread helper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(reader, SIGCHLD);  // lands on the thread that sits in read()
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)!write(ends[1], "x", 1);
    });
    char byte = 0;
    errno = 0;
    ssize_t got = read(ends[0], &byte, 1);
    // Saved at once, before join() or the test macros can change errno.
    int readErrno = errno;
    helper.join();
    EXPECT_EQ(got, 1) << "errno " << readErrno;
    EXPECT_EQ(byte, 'x');
    // Without this check the test could pass with no signal delivered at all.
    EXPECT_EQ(libraryCalls.load(), 1);
    close(ends[0]);
    close(ends[1]);
    manager.stopHandlingSignals();
    manager.removeFunctionHandler(SIGCHLD, libraryHandler);
}

TEST(TSSignalHandlerManager, IgnoreSignalReturnsWhatItReplaced) {
    struct sigaction own {};
    own.sa_handler = embedderHandler;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &own, nullptr), 0);
    // The returned handler works as an undo: handing it to installHandlerInSystem() below brings
    // the replaced function back.
    TSSignalHandler before = TSSignalHandlerManager::ignoreSignal(SIGPIPE);
    EXPECT_EQ(before.handlerFunction(), reinterpret_cast<std::uintptr_t>(embedderHandler));
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    (void)TSSignalHandlerManager::installHandlerInSystem(before);
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, embedderHandler);
    signal(SIGPIPE, SIG_DFL);
    // The kernel accepts no handler for SIGKILL and sigaction() fails with EINVAL; the exception
    // has to carry that errno beside its own code 4.
    try {
        (void)TSSignalHandlerManager::installHandlerInSystem(
            TSSignalHandler(SIGKILL, libraryHandler, false, false, true));
        ADD_FAILURE() << "SIGKILL took a handler";
    } catch (const TSException& failure) {
        EXPECT_STREQ(failure.message().c_str(), "installHandlerInSystem caught an error from sigaction.");
        EXPECT_EQ(failure.code(), 4);
        EXPECT_EQ(failure.errnoValue(), EINVAL);
    }
}

TEST(TSSignalHandlerManager, TableChangesWhileSignalsArriveFreeNothingInUse) {
    // The dispatcher reads the table without a lock while another thread
    // changes it; AddressSanitizer reports any list freed under its feet.
    resetCounters();
    signal(SIGUSR1, SIG_DFL);
    TSSignalHandlerManager manager;
    manager.addFunctionHandler(SIGUSR1, libraryHandler, false);
    manager.startHandlingSignals();
    std::atomic<bool> done{false};
    // Adds and removes only the second handler, so its call count depends on timing and is not
    // checked, while libraryHandler stays registered throughout.
    std::thread changer([&] {
        while (!done.load()) {
            manager.addFunctionHandler(SIGUSR1, secondLibraryHandler, false);
            manager.removeFunctionHandler(SIGUSR1, secondLibraryHandler);
        }
    });
    // Each raise() returns after its handler has run, so no two signals merge while pending and
    // 20000 raises must give exactly 20000 calls.
    for (int i = 0; i < 20000; ++i)
        raise(SIGUSR1);
    done = true;
    // The changer must be finished before the handlers are taken out, or it could add its own
    // again and the default would not come back.
    changer.join();
    EXPECT_EQ(libraryCalls.load(), 20000);
    manager.stopHandlingSignals();
    manager.removeFunctionHandler(SIGUSR1, libraryHandler);
    struct sigaction now {};
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}
