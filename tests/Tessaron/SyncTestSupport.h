#pragma once
// Support for the tests of signals, child processes and named sync objects:
// a helper process with pipes on its standard input and output and a
// deadline, a fresh TESSARON_TMPDIR per test, and a bounded wait.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TSSyncObjectNameRecord.h"
#include "TSSystemEnvironment.h"
#include "TSThreadModule.h"
#include "TSUnixSyncObject.h"

namespace synctest {

// A program run with an argument vector; killed when the object goes.
class Process {
public:
    explicit Process(const std::vector<std::string>& arguments) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input = in[1];
        output = out[0];
    }
    ~Process() {
        closeInput();
        if (output >= 0)
            close(output);
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The next line of output, or "" when none comes within the deadline.
    std::string readLine(int milliseconds = 10000) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            pollfd entry{output, POLLIN, 0};
            if (poll(&entry, 1, int(left.count())) <= 0)
                return "";
            char c;
            if (read(output, &c, 1) != 1)
                return "";
            if (c == '\n')
                return line;
            line += c;
        }
    }
    void writeLine(const std::string& text) {
        std::string line = text + "\n";
        (void)!write(input, line.data(), line.size());
    }
    void closeInput() {
        if (input >= 0)
            close(input);
        input = -1;
    }
    // The exit status, or -1 when it does not end within the deadline.
    int wait(int milliseconds = 10000) {
        for (int waited = 0; waited <= milliseconds; waited += 5) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    pid_t id() const { return pid; }

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    bool reaped = false;
};

// Runs a shell command line (with a 10 s limit) and gives its exit status.
inline int run(const std::string& command) {
    int status = std::system(("timeout 10 " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to the limit for the condition; true when it became true.
inline bool eventually(const std::function<bool()>& condition, int milliseconds = 2000) {
    for (int waited = 0; waited <= milliseconds; waited += 5) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

inline bool exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// A fresh TESSARON_TMPDIR for one test; the library's directory inside it
// is what TSTemporaryDirectory() gives from then on.
class TemporaryRoot {
public:
    TemporaryRoot() {
        if (const char* before = getenv("TESSARON_TMPDIR"))
            earlier = before;
        char pattern[] = "/tmp/ts-sync-XXXXXX";
        root = mkdtemp(pattern);
        setenv("TESSARON_TMPDIR", root.c_str(), 1);
        TSResetTemporaryDirectory();
        TSForgetSyncObjectDirectorySetUp();
        // The shared record manager keeps the directory it was made with.
        TSSyncObjectNameRecordManager::stopBackgroundThread();
        directory = TSTemporaryDirectory().c_str();
    }
    ~TemporaryRoot() {
        TSDeinitializeThreadModule();
        TSSetSyncObjectDirectoryCheck(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        // What the process had before (the test program's own folder).
        if (earlier)
            setenv("TESSARON_TMPDIR", earlier->c_str(), 1);
        else
            unsetenv("TESSARON_TMPDIR");
        TSResetTemporaryDirectory();
        TSForgetSyncObjectDirectorySetUp();
    }
    std::string root;       // TESSARON_TMPDIR
    std::string directory;  // the library's folder inside it
    std::optional<std::string> earlier;
};

inline std::string helperPath() { return std::string(KS_BINARY_DIR) + "/Tessaron/ts_sync_helper"; }

}  // namespace synctest
