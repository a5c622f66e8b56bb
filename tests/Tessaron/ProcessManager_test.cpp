// Launching programs, reaping them through the library's SIGCHLD handler,
// and what a launched program inherits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>
#include <sstream>

#include "SyncTestSupport.h"
#include "TSException.h"
#include "TSProcessManager.h"
#include "TSSignalHandlerManager.h"

namespace process_manager_test {
using namespace synctest;

namespace {

std::atomic<int> earlierChildHandlerCalls{0};
void earlierChildHandler(int) { earlierChildHandlerCalls.fetch_add(1); }
void pipeHandler(int) {}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A /proc file of a process that may vanish while it is read ("" then).
std::string procText(pid_t pid, const char* file) {
    int descriptor = open(("/proc/" + std::to_string(pid) + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return "";
    char buffer[4096];
    ssize_t count = read(descriptor, buffer, sizeof buffer);
    close(descriptor);
    return count > 0 ? std::string(buffer, count) : "";
}

// The state letter of /proc/<pid>/stat; 0 when the process is gone.
char processState(pid_t pid) {
    std::string text = procText(pid, "stat");
    std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

}  // namespace

TEST(TSProcessManager, LaunchedProgramIsReapedAtOnceAndEarlierHandlerStillRuns) {
    // As in the front end: a SIGCHLD handler of its own before the library starts.
    struct sigaction frontEnd {};
    frontEnd.sa_handler = earlierChildHandler;
    sigemptyset(&frontEnd.sa_mask);
    frontEnd.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGCHLD, &frontEnd, nullptr), 0);
    earlierChildHandlerCalls = 0;
    {
        TSSignalHandlerManager signals;
        TSProcessManager processes;
        signals.addFunctionHandler(SIGCHLD, &TSProcessManager::childSignalHandler, false);
        signals.startHandlingSignals();

        pid_t first = TSLaunchProcess("sleep 0.3");
        pid_t second = TSLaunchProcess("sleep 0.4");
        processes.watchProcess(first);
        processes.watchProcess(second);
        EXPECT_TRUE(processes.watchThreadRunning());
        auto watched = processes.watchedProcesses();
        EXPECT_EQ(watched.size(), 2u);
        // The program itself, not a shell waiting for it.
        EXPECT_TRUE(eventually([&] {
            return procText(first, "comm") == "sleep\n";
        }, 1000));
        EXPECT_TRUE(eventually([&] { return processState(first) == 0 && processState(second) == 0; },
                               3000))
            << "state " << processState(first) << processState(second);
        EXPECT_TRUE(processes.watchedProcesses().empty());
        EXPECT_GE(earlierChildHandlerCalls.load(), 1);

        signals.removeFunctionHandler(SIGCHLD, &TSProcessManager::childSignalHandler);
        signals.stopHandlingSignals();
        processes.stopWatchingProcesses();
        EXPECT_FALSE(processes.watchThreadRunning());
    }
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, earlierChildHandler);
    signal(SIGCHLD, SIG_DFL);
}

TEST(TSProcessManager, LaunchKeepsTheCallersMaskAndSigpipeAndPassesNoDescriptors) {
    char pattern[] = "/tmp/ts-launch-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    struct sigaction own {};
    own.sa_handler = pipeHandler;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &own, nullptr), 0);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    int opened = open("/dev/null", O_RDONLY);
    int leaked = fcntl(opened, F_DUPFD, 40);  // no close-on-exec on purpose
    close(opened);
    ASSERT_GE(leaked, 40);

    const TSString out(folder.c_str());
    pid_t child = TSLaunchProcess("sh -c 'ls /proc/self/fd > " + out + "/fds; grep SigIgn /proc/self/status > " +
                                  out + "/ignored'");
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 5000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGCHLD), 1) << "the caller's blocked SIGCHLD was unblocked";
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, pipeHandler);
    signal(SIGPIPE, SIG_DFL);

    // ls sees 0, 1, 2 and its own directory descriptor, never ours.
    std::istringstream fds(fileText(folder + "/fds"));
    std::string fd;
    while (fds >> fd)
        EXPECT_NE(fd, std::to_string(leaked));
    // A handled SIGPIPE is default after exec, so the shell's ignore set has no bit 13.
    std::string ignored = fileText(folder + "/ignored");
    ASSERT_EQ(ignored.rfind("SigIgn:", 0), 0u) << ignored;
    unsigned long long mask = std::stoull(ignored.substr(7), nullptr, 16);
    EXPECT_EQ(mask >> (SIGPIPE - 1) & 1, 0u) << ignored;
    // Nor are the C library's own signals (32 and 33), as a spawn leaves them.
    EXPECT_EQ(mask >> 31 & 3, 0u) << ignored;
    close(leaked);
    std::filesystem::remove_all(folder);
}

TEST(TSProcessManager, MissingProgramFailsOrExitsAndSigpipeComesBack) {
    signal(SIGPIPE, SIG_DFL);
    pid_t child = -1;
    try {
        child = TSLaunchProcess("/nonexistent/program-for-the-test");
    } catch (const TSException& failure) {
        EXPECT_STREQ(failure.message().c_str(), "Unable to find executable program.");
        EXPECT_EQ(failure.code(), 19);
    }
    if (child > 0) {
        // The shell had not failed yet when the probes ran.
        int status = 0;
        ASSERT_TRUE(eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 5000));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
    }
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(TSProcessManager, ProgramThatEndedBeforeItWasWatchedIsReapedAtOnce) {
    // A short program can end, and its SIGCHLD wake the watch thread for
    // nothing, before the launcher hands its id over.
    TSSignalHandlerManager signals;
    TSProcessManager processes;
    signals.addFunctionHandler(SIGCHLD, &TSProcessManager::childSignalHandler, false);
    signals.startHandlingSignals();
    pid_t longer = TSLaunchProcess("sleep 10");
    processes.watchProcess(longer);
    pid_t quick = TSLaunchProcess("sleep 0.05");
    EXPECT_TRUE(eventually([&] { return processState(quick) == 'Z'; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the sweep for nothing is over
    processes.watchProcess(quick);
    EXPECT_TRUE(eventually([&] { return processState(quick) == 0; }, 2000))
        << "still " << processState(quick);
    kill(longer, SIGKILL);
    EXPECT_TRUE(eventually([&] { return processState(longer) == 0; }, 2000));
    signals.removeFunctionHandler(SIGCHLD, &TSProcessManager::childSignalHandler);
    signals.stopHandlingSignals();
    processes.stopWatchingProcesses();
    waitpid(quick, nullptr, WNOHANG);
}

TEST(TSProcessManager, LaunchesFromSeveralThreadsGiveSigpipeBack) {
    // Each launch ignores SIGPIPE for its own length and then puts back what
    // it found. Launches that overlap must not put back one another's ignore.
    signal(SIGPIPE, SIG_DFL);
    std::vector<pid_t> children[4];
    std::atomic<int> failures{0};
    std::vector<std::thread> launchers;
    for (auto& mine : children)
        launchers.emplace_back([&mine, &failures] {
            for (int i = 0; i < 25; ++i) {
                try {
                    mine.push_back(TSLaunchProcess("sleep 0.3"));
                } catch (const TSException&) {
                    ++failures;
                }
            }
        });
    for (auto& launcher : launchers)
        launcher.join();
    for (auto& mine : children)
        for (pid_t child : mine)
            waitpid(child, nullptr, 0);
    EXPECT_EQ(failures.load(), 0);
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "SIGPIPE left ignored";
    signal(SIGPIPE, SIG_DFL);
}

TEST(TSProcessManager, ProcessHasEnded) {
    pid_t running = fork();
    if (running == 0) {
        pause();
        _exit(0);
    }
    EXPECT_FALSE(TSProcessHasEnded(running));
    kill(running, SIGKILL);
    EXPECT_TRUE(eventually([&] { return TSProcessHasEnded(running); }));
    EXPECT_EQ(processState(running), 0) << "reaped by the test";
    EXPECT_TRUE(TSProcessHasEnded(0));
    EXPECT_TRUE(TSProcessHasEnded(-5));
    EXPECT_TRUE(TSProcessHasEnded(getppid()));  // alive, but not our child
}
}  // namespace process_manager_test
