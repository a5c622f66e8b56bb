#pragma once
// Interrupts a run while it makes a file: each round forks a child with the
// run's own signal handlers, which calls `makeFile` and then waits; the child
// gets SIGINT the moment a file appears in `folder` (every other round after
// a small random delay). Whatever the child left in `folder`, except `keep`,
// is collected and removed. A fault of the round itself (no file made, the
// child not ended by SIGINT) is reported through gtest.
#include "RunSignals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

inline std::vector<std::string> interruptWhileFilesAreMade(const std::string& folder, int rounds,
                                                           const std::function<bool()>& makeFile,
                                                           const std::string& keep = std::string()) {
    std::vector<std::string> left;
    std::mt19937 random(2026);
    std::uniform_int_distribution<int> delay(0, 300);
    for (int round = 0; round < rounds; ++round) {
        const int watch = inotify_init1(IN_CLOEXEC);
        if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) {
            ADD_FAILURE() << "cannot watch " << folder;
            break;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            // A fresh start: the test program's own table may hold other
            // files, and an earlier test may have started a kernel.
            resetRunSignalsInChild();
            installRunSignalHandlers();
            if (!makeFile()) _exit(20);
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
        EXPECT_TRUE(created) << "round " << round << ": no file was made";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "round " << round << ": " << status;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != ".." && name != keep) {
                    left.push_back(name);
                    unlink((folder + "/" + name).c_str());
                }
            }
            closedir(d);
        }
        if (!created) break;
    }
    return left;
}
