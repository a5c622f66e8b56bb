#pragma once
// Test peers for the socket and end-point tests: a python3 program run with
// a deadline that talks to the test over its standard input and output, a
// thread CPU meter, and a child process in a network namespace of its own.

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "LinkTestSupport.h"

extern char** environ;

namespace net_test {

// Whether the condition holds within ms milliseconds (looked at every
// millisecond, and once more at the end).
template <class Pred>
bool within(int ms, Pred pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// A python3 program (under `timeout`) with pipes to its standard input and
// output. The destructor closes its input and reaps it, killing it when it
// does not end within a few seconds. It runs in a process group of its own,
// so that a kill ends the program itself and not only `timeout`: a program
// left behind would keep the test runner's output open, and the runner would
// wait for it.
class PythonPeer {
public:
    explicit PythonPeer(const std::string& program, int deadlineSeconds = 60) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::string deadline = std::to_string(deadlineSeconds);
        const char* argv[] = {"timeout", deadline.c_str(), "/usr/bin/python3", "-u", "-c", program.c_str(), nullptr};
        if (posix_spawnp(&pid_, "timeout", &actions, &attributes, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
    }
    ~PythonPeer() {
        closeInput();
        if (fromPeer_ >= 0)
            close(fromPeer_);
        if (pid_ > 0) {
            for (int i = 0; i < 500; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                    return;
                usleep(10000);
            }
            ::kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // Ends the program at once (SIGKILL to its group), as a peer that dies.
    void kill() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    // A command and the peer's one-line answer.
    std::string ask(const std::string& command) {
        send(command);
        return line();
    }

    // One line of the peer's output without its line end; "" after 20 s or at its end.
    std::string line() {
        std::string text;
        char c;
        pollfd p{fromPeer_, POLLIN, 0};
        while (poll(&p, 1, 20000) == 1 && read(fromPeer_, &c, 1) == 1) {
            if (c == '\n')
                return text;
            text += c;
        }
        return text;
    }
    void send(const std::string& text) {
        if (write(toPeer_, text.data(), text.size()) != ssize_t(text.size()))
            ADD_FAILURE() << "cannot write to the python peer";
    }
    void closeInput() {
        if (toPeer_ >= 0)
            close(toPeer_);
        toPeer_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
};

// Descriptors the process holds now, as a count these tests compare as int.
inline int descriptorCount() { return int(openDescriptors()); }

// The process's resident memory in KiB, -1 when it cannot be read.
inline long residentKiB() { return residentKilobytes(); }

// CPU seconds the calling thread has used.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How a child ended, when that was not exit status 0: "exited with code 3",
// "was killed by signal 6 (Aborted)"; "" for a clean exit.
inline std::string childEnding(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? "" : "exited with code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
               ")";
    return "ended with wait status " + std::to_string(status);
}

// Runs the body in a forked child inside a new network namespace (needs
// root: without it the test is skipped). The body's gtest failures count in
// the child only, so it reports through its result: "" for success, else
// the failure text, which the parent fails with. The child has 60 s, and
// must exit with status 0: one that crashes or exits otherwise, with or
// without a result, fails the test with its signal or exit code.
//
// The body allocates, resolves and loads libraries, so the caller stops its
// threads before (see aloneWithin).
inline void inNetworkNamespace(const std::function<std::string()>& body) {
    ASSERT_TRUE(aloneWithin()) << threadCount() << " threads run beside the fork: stop them before it";
    int report[2];
    // Close-on-exec: a program the body starts must not hold the report open.
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string result;
        if (unshare(CLONE_NEWNET) != 0)
            result = "SKIP";
        else if (system("ip link set lo up") != 0)
            result = "cannot bring lo up";
        else
            result = body();
        if (write(report[1], result.data(), result.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(report[1]);
    std::string result;
    bool timedOut = false;
    char buffer[512];
    pollfd p{report[0], POLLIN, 0};
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (poll(&p, 1, 1000) == 1) {
            ssize_t n = read(report[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            result.append(buffer, n);
        }
        if (secondsSince(start) > 60) {
            // Where it waits tells a held lock (futex) from a slow peer.
            std::string where = "/proc/" + std::to_string(child) + "/";
            std::string call, wchan;
            std::getline(std::ifstream(where + "syscall"), call);
            std::getline(std::ifstream(where + "wchan"), wchan);
            kill(child, SIGKILL);
            result = "the namespace child did not finish in 60 s (system call and arguments: " + call +
                     "; waiting in: " + wchan + ")";
            timedOut = true;
            break;
        }
    }
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        ADD_FAILURE() << result;
        return;
    }
    // An empty result is success only from a child that got to the end.
    if (std::string ending = childEnding(status); !ending.empty()) {
        ADD_FAILURE() << "the namespace child " << ending
                      << (result.empty() ? " before it reported" : ", reporting: " + result);
        return;
    }
    if (result == "SKIP")
        GTEST_SKIP() << "no network namespace (not root?)";
    EXPECT_EQ(result, "");
}

} // namespace net_test
