#include "SafeFiles.h"
#include "TestWorld.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RunSignals.h"

TEST(SafeFilesTest, FinalLinkTargetFollowsTheWholeChain) {
    TestWorld world("ks-safefiles");
    const std::string r = world.root();
    const std::string real = world.write("dots/real.conf", "x");
    world.write("conf/keep", "");
    struct Link {
        const char* at;
        std::string to;
    } links[] = {
        {"conf/absolute", real},
        {"conf/relative", "../dots/real.conf"},
        {"conf/chain", "relative"},
        {"conf/dangling", "../dots/new.conf"},
        {"conf/loop1", "loop2"},
        {"conf/loop2", "loop1"},
    };
    for (const Link& l : links) ASSERT_EQ(symlink(l.to.c_str(), world.path(l.at).c_str()), 0) << l.at;

    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"conf/keep", r + "/conf/keep"},
        {"conf/absolute", real},
        {"conf/relative", r + "/conf/../dots/real.conf"},
        {"conf/chain", r + "/conf/../dots/real.conf"},
        // The target of a dangling link is where a new file belongs.
        {"conf/dangling", r + "/conf/../dots/new.conf"},
        {"conf/missing", r + "/conf/missing"},
    };
    for (const Case& c : cases) EXPECT_EQ(finalLinkTarget(world.path(c.path)), c.expected) << c.path;

    errno = 0;
    EXPECT_EQ(finalLinkTarget(world.path("conf/loop1")), "");
    EXPECT_EQ(errno, ELOOP);
}

// A signal that ends the run while a file is being replaced leaves either the
// old or the new file, never the temporary copy beside it. Each round
// interrupts a child the moment its copy appears (then at small random
// delays after that).
TEST(SafeFilesTest, InterruptWhileReplacingLeavesNoCopy) {
    TestWorld world("ks-safefiles-signal");
    const std::string folder = world.root() + "/conf";
    const std::string target = world.write("conf/credentials", "old");
    std::mt19937 random(2026);
    std::uniform_int_distribution<int> delay(0, 300);
    std::vector<std::string> left;
    for (int round = 0; round < 40; ++round) {
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            stopPassingSignalsToKernel();
            forgetFilesForSignals();
            installRunSignalHandlers();
            if (!writeFileAtomically(target, std::string(1 << 20, 'n'), 0600, false)) _exit(20);
            for (;;) pause();
        }
        struct pollfd p = {watch, POLLIN, 0};
        const bool created = poll(&p, 1, 20000) == 1;
        if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(pid, SIGINT);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(watch);
        ASSERT_TRUE(created);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != ".." && name != "credentials") {
                    left.push_back(name);
                    unlink((folder + "/" + name).c_str());
                }
            }
            closedir(d);
        }
    }
    EXPECT_TRUE(left.empty()) << left.size() << " copies left, the first " << left.front();
}
