#include "KernelLauncher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "KernelState.h"
#include "RunSignals.h"
#include "TestWorld.h"

namespace fs = std::filesystem;

namespace {
// This process's children, every thread's: other tests of the same process
// may have left some (an orphan that came back to it), which are not this
// test's business.
std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> found;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) found.push_back(pid);
    }
    std::sort(found.begin(), found.end());
    return found;
}

class KernelLauncherTest : public ::testing::Test {
protected:
    TestWorld world{"ks-launcher"};
    const std::string root = world.root();

    std::string write(const std::string& rel, const std::string& text, mode_t mode) {
        return world.write(rel, text, mode);
    }
    // A kernel that writes each argument it got, NUL-terminated, beside
    // itself and ends with the status given as $1 of its environment.
    std::string recordingKernel(const std::string& rel) {
        return write(rel,
                     "#!/bin/sh\n"
                     "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
                     "exit ${KS_TEST_STATUS:-0}\n",
                     0755);
    }
};

std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::vector<std::string> kAwkwardWords = {
    "two words", "$(touch pwned)", "a;b", "it's", "\"quoted\"", "", "back\\slash", "*", "line\nbreak", "-x",
};

}  // namespace

TEST_F(KernelLauncherTest, CommandWords) {
    std::vector<std::string> args = {"placeholder", "-runfirst", "'Print[1]'", "-linkname", "x"};
    EXPECT_EQ(kernelCommandWords(args, "/k", false),
              (std::vector<std::string>{"/k", "-runfirst", "Print[1]", "-linkname", "x"}));
    EXPECT_EQ(kernelCommandWords({"placeholder"}, "/k k", true), (std::vector<std::string>{"/k k", "-klbanner"}));
    // In the foreground every word is the user's own and passes unchanged.
    EXPECT_EQ(kernelCommandWords({"placeholder", "-script", "s", "--", "s", "-runfirst", "'x'"}, "/k", true),
              (std::vector<std::string>{"/k", "-klbanner", "-script", "s", "--", "s", "-runfirst", "'x'"}));
}

TEST_F(KernelLauncherTest, ShownCommandLineReadsBackThroughTheShell) {
    std::vector<std::string> words = {"/opt/k dir/KorvaneKernel", "-klbanner"};
    words.insert(words.end(), kAwkwardWords.begin(), kAwkwardWords.end());
    std::string cmd = "cd '" + root + "' && printf '%s\\0' " + shellQuotedCommandLine(words);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(splitNul(out), words);
    EXPECT_FALSE(fs::exists(root + "/pwned"));
}

TEST_F(KernelLauncherTest, ForegroundPassesEveryWordAndTheStatus) {
    std::string kernel = recordingKernel("k $dir/KorvaneKernel");
    std::vector<std::string> args = {"placeholder"};
    args.insert(args.end(), kAwkwardWords.begin(), kAwkwardWords.end());
    int status;
    {
        ScopedEnv exitStatus("KS_TEST_STATUS", "7");
        status = launchKernel(args, kernel, true, false);
    }
    EXPECT_EQ(status, 7);
    std::vector<std::string> expected = {"-klbanner"};
    expected.insert(expected.end(), kAwkwardWords.begin(), kAwkwardWords.end());
    EXPECT_EQ(splitNul(slurp(root + "/k $dir/args")), expected);
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(KernelLauncherTest, ForegroundStatusOfKilledAndMissingKernels) {
    std::string killed = write("killed/KorvaneKernel", "#!/bin/sh\nkill -9 $$\n", 0755);
    EXPECT_EQ(launchKernel({"p"}, killed, true, false), 137);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(launchKernel({"p"}, root + "/none/KorvaneKernel", true, false), 127);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("exec: No such file or directory"), std::string::npos);
}

TEST_F(KernelLauncherTest, DetachedKernelStatusIsRecordedAsItEnds) {
    std::string kernel = write("d/KorvaneKernel", "#!/bin/sh\nexit 5\n", 0755);
    ASSERT_EQ(launchKernel({"p", "-linkname", "x"}, kernel, false, false), 0);
    EXPECT_TRUE(waitForKernelStatus(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    EXPECT_EQ(kernelExitStatus.load(), 5);
}

// A detached kernel that cannot be started is one that ended at once with
// the status of a failed exec: the session sees it end, and no child of
// ours is left behind.
TEST_F(KernelLauncherTest, DetachedKernelThatCannotStartHasEndedWithTheExecStatus) {
    struct Case {
        std::string path;
        int status;
        const char* message;
    } cases[] = {{root + "/none/KorvaneKernel", 127, "exec: No such file or directory"},
                 {write("text/KorvaneKernel", "no program\n", 0755), 126, "exec: Exec format error"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::vector<pid_t> before = childrenOfThisProcess();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(launchKernel({"p", "-linkname", "x"}, c.path, false, false), 0);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
        EXPECT_EQ(kernelExitStatus.load(), c.status);
        // The child of the failed start was collected (what was there
        // before may have been reaped meanwhile).
        const std::vector<pid_t> after = childrenOfThisProcess();
        EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
    }
}

TEST_F(KernelLauncherTest, ProductEdition) {
    struct Case {
        const char* text;
        int edition;
    } cases[] = {
        {"ProductIDName \"KorvaneEngine\"", 1}, {"KorvaneDesktop", 2},       {"Ostrandelle", 3},
        {"Engine and Ostrandelle", 1},          {"something else", 0},       {nullptr, 0},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string folder = "r" + std::to_string(i++);
        if (c.text) write(folder + "/Configuration/Licensing/ProductInfo.txt", c.text, 0644);
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        EXPECT_EQ(detectProductEdition(root + "/" + folder + "/Executables/KorvaneKernel"), c.edition);
        EXPECT_EQ(detectProductEdition("\"" + root + "/" + folder + "/Executables/KorvaneKernel\""), c.edition);
    }
}

namespace {

// This thread's line of /proc/thread-self/status that starts with `key`
// (its signal lines: what is ignored, blocked or caught).
std::string ownStatusLine(const std::string& key) {
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line;
    return "";
}

void onTestSignal(int) {}

}  // namespace

// The kernel starts with the signal dispositions and the mask this program
// started with, whatever was changed since: a signal that came ignored
// stays ignored also when it is handled now (the link library's dispatcher
// on a nohup run's SIGHUP), one ignored since goes back to the default, and
// so do handled ones and the C library's own, which a spawn alone leaves
// ignored. The kernel reads its own lines of /proc/<pid>/status, after
// exec; what it must see is what this process had at its start.
TEST_F(KernelLauncherTest, KernelStartsWithTheSignalDispositionsOfTheProgramsStart) {
    std::string kernel = write("sig/KorvaneKernel",
                               "#!/bin/sh\nexec grep '^Sig' /proc/self/status > \"$(dirname \"$0\")/status\"\n", 0755);
    const std::string status = root + "/sig/status";
    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "foreground" : "detached");
        fs::remove(status);
        const pid_t run = fork();
        if (run == 0) {
            // At the start: SIGUSR1 ignored, SIGWINCH blocked.
            signal(SIGUSR1, SIG_IGN);
            sigset_t winch;
            sigemptyset(&winch);
            sigaddset(&winch, SIGWINCH);
            pthread_sigmask(SIG_BLOCK, &winch, nullptr);
            std::ofstream(root + "/sig/start") << ownStatusLine("SigIgn:") << "\n" << ownStatusLine("SigBlk:") << "\n";
            installRunSignalHandlers();
            // Since: SIGUSR1 handled, SIGUSR2 ignored, the mask changed.
            signal(SIGUSR1, onTestSignal);
            signal(SIGUSR2, SIG_IGN);
            pthread_sigmask(SIG_UNBLOCK, &winch, nullptr);
            sigset_t usr2;
            sigemptyset(&usr2);
            sigaddset(&usr2, SIGUSR2);
            pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
            if (wait) _exit(launchKernel({"p"}, kernel, true, false));
            if (launchKernel({"p", "-linkname", "x"}, kernel, false, false) != 0) _exit(10);
            if (!waitForKernelStatus(std::chrono::steady_clock::now() + std::chrono::seconds(20))) _exit(11);
            _exit(kernelExitStatus.load());
        }
        int runStatus = 0;
        ASSERT_EQ(waitpid(run, &runStatus, 0), run);
        ASSERT_TRUE(WIFEXITED(runStatus)) << runStatus;
        EXPECT_EQ(WEXITSTATUS(runStatus), 0);
        std::istringstream start(slurp(root + "/sig/start"));
        std::string ignored, blocked;
        std::getline(start, ignored);
        std::getline(start, blocked);
        ASSERT_EQ(std::stoull(ignored.substr(7), nullptr, 16) >> (SIGUSR1 - 1) & 1, 1u) << ignored;
        ASSERT_EQ(std::stoull(blocked.substr(7), nullptr, 16) >> (SIGWINCH - 1) & 1, 1u) << blocked;
        std::istringstream lines(slurp(status));
        std::map<std::string, std::string> kernelSees;
        std::string key, value;
        while (lines >> key >> value) kernelSees[key] = value;
        EXPECT_EQ("SigIgn:\t" + kernelSees["SigIgn:"], ignored);
        EXPECT_EQ("SigBlk:\t" + kernelSees["SigBlk:"], blocked);
    }
}
