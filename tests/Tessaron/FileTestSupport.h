#pragma once
// Helpers for the tests of the file, process and utility classes: a scratch
// folder that removes itself, and child processes that always have a
// deadline (a hang fails the test instead of stalling the run).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace found_test {

// A fresh folder under TMPDIR (or /tmp), world-searchable so that a child
// running with dropped privileges can reach files inside it.
class ScratchDir {
public:
    ScratchDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/ts-found-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
        ::chmod(path_.c_str(), 0755);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes a file with exactly the given mode.
    std::string file(const std::string& name, const std::string& content = "", mode_t mode = 0644) const
    {
        std::string p = *this / name;
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string dir(const std::string& name, mode_t mode = 0755) const
    {
        std::string p = *this / name;
        ::mkdir(p.c_str(), mode);
        ::chmod(p.c_str(), mode);
        return p;
    }

private:
    std::string path_;
};

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline mode_t modeOf(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

inline bool descriptorIsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Environment for a child: ours, with some variables set ("" value with
// unset=true removes it).
inline std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& changes)
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

// A child process with pipes to its standard input and output (standard
// error is inherited, so its complaints show in the test log).  Killed and
// reaped when the object goes, whatever state the test left it in.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, const char* cwd = nullptr)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (cwd)
            posix_spawn_file_actions_addchdir_np(&actions, cwd);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> envCopy = env.empty() ? childEnvironment({}) : env;
        std::vector<char*> envp;
        for (const auto& e : envCopy)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("posix_spawn failed: " + argv[0]);
        }
    }
    ~Child()
    {
        closeInput();
        if (fromChild_ >= 0)
            ::close(fromChild_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    void write(const std::string& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(toChild_, text.data() + done, text.size() - done);
            if (n <= 0)
                throw std::runtime_error("write to child failed");
            done += static_cast<size_t>(n);
        }
    }
    void closeInput()
    {
        if (toChild_ >= 0)
            ::close(toChild_);
        toChild_ = -1;
    }

    // The next line of output (without newline), or none when the child said
    // nothing more within the time.
    std::optional<std::string> readLine(std::chrono::milliseconds within)
    {
        auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fromChild_ < 0)
                return std::nullopt;
            struct pollfd p = {fromChild_, POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc <= 0)
                return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(fromChild_);
                fromChild_ = -1;
                continue;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Everything the child writes until it closes its output, then its exit
    // status (-1 when it had to be killed at the deadline).
    std::string readAll(std::chrono::milliseconds within)
    {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (fromChild_ >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            struct pollfd p = {fromChild_, POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc <= 0)
                break;
            char chunk[4096];
            ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(fromChild_);
                fromChild_ = -1;
                break;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        std::string all;
        all.swap(buffer_);
        return all;
    }

    // The exit status, killing the child at the deadline (-1 then).
    int wait(std::chrono::milliseconds within)
    {
        auto deadline = std::chrono::steady_clock::now() + within;
        int status = 0;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            struct timespec ts = {0, 5 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        }
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

struct RunResult {
    int status;
    std::string output;
};

// Runs a program to its end (deadline 20 s) and returns its status and
// standard output.
inline RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::string& input = "", const char* cwd = nullptr)
{
    Child child(argv, env, cwd);
    if (!input.empty())
        child.write(input);
    child.closeInput();
    std::string out = child.readAll(std::chrono::seconds(20));
    int status = child.wait(std::chrono::seconds(5));
    return {status, out};
}

constexpr const char* kPython = "/usr/bin/python3";

} // namespace found_test
