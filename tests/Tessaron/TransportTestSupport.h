#pragma once
// The transport tests' support: a child process with a deadline (killed when
// it is missed and always reaped), `eventually(condition, deadline)`, and the
// resources a link may leave behind (descriptors, threads, /dev/shm entries,
// files in the library's sync folder) counted before and after.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace transport_test {

using Clock = std::chrono::steady_clock;

// True once `condition` holds, polled until `deadline` has passed.
template <class F>
bool eventually(F condition, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline std::string ownExecutable() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, std::size_t(n)) : std::string();
}

// Lines from a descriptor (a child's output, a peer thread's pipe), each
// wait with a deadline.
class LineReader {
public:
    // `follow`: the descriptor is a file another process appends to, so its
    // end is only where the writer has got to (read again until the deadline).
    explicit LineReader(int fd = -1, bool follow = false) : fd_(fd), follow_(follow) {}
    void attach(int fd) { fd_ = fd; }
    // One line without its line end; "" at the end of the output or when no
    // line is complete by the deadline.
    std::string line(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        const auto end = Clock::now() + deadline;
        for (;;) {
            std::size_t newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string text = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return text;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (ended_ || left <= 0)
                return "";
            // A signal (the library's SIGCHLD handler reaping an earlier
            // test's child, SIGIO) ends a poll early: wait on.
            int ready = ::poll(&p, 1, int(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready != 1)
                return "";
            char chunk[512];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n == 0 && follow_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (n <= 0) {
                ended_ = true;
                return "";
            }
            pending_.append(chunk, std::size_t(n));
        }
    }
    // The first line that starts with `head`, skipping others ("" when none
    // comes by the deadline).
    std::string lineStarting(const std::string& head, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        const auto end = Clock::now() + deadline;
        while (Clock::now() < end) {
            std::string text = line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (text.rfind(head, 0) == 0)
                return text;
            if (ended_ && pending_.find('\n') == std::string::npos)
                return "";
        }
        return "";
    }

private:
    int fd_;
    bool follow_;
    bool ended_ = false;
    std::string pending_;
};

// A program started with an argument vector (never a shell), extra
// environment entries ("NAME=value", replacing inherited ones), its
// standard input and output on pipes. The destructor kills it (SIGKILL) when
// it still runs and reaps it, so no test leaves a process behind.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            bool replaced = false;
            for (const std::string& extra : extraEnvironment)
                replaced = replaced || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
            if (!replaced)
                environment.push_back(entry);
        }
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> args, envs;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : environment)
            envs.push_back(const_cast<char*>(e.c_str()));
        envs.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envs.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        reader_.attach(output_);
    }
    ~Child() {
        closeInput();
        if (output_ >= 0)
            ::close(output_);
        if (pid_ > 0 && !reaped_) {
            // A hang-up first: a peer's link library releases its link's
            // names on it (a segment in /dev/shm, its record), which a
            // SIGKILL would leave behind. Whatever still runs after that is
            // killed; a test that means a peer's death kills it itself.
            ::kill(pid_, SIGHUP);
            if (!eventually([&] { return !running(); }, std::chrono::seconds(15)))
                ::kill(pid_, SIGKILL);
            if (!reaped_)
                (void)::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    std::string line(std::chrono::milliseconds deadline = std::chrono::seconds(30)) { return reader_.line(deadline); }
    std::string lineStarting(const std::string& head, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        return reader_.lineStarting(head, deadline);
    }
    void send(const std::string& text) {
        if (input_ < 0 || ::write(input_, text.data(), text.size()) != ssize_t(text.size()))
            ADD_FAILURE() << "cannot write to the child";
    }
    void closeInput() {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }
    bool running() {
        if (pid_ <= 0 || reaped_)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = status;
            return false;
        }
        return true;
    }
    // Its wait status; past the deadline it is killed first (the status then
    // says SIGKILL, and the test fails on it).
    int wait(std::chrono::milliseconds deadline) {
        if (pid_ <= 0)
            return -1;
        if (!eventually([&] { return !running(); }, deadline)) {
            ADD_FAILURE() << "child " << pid_ << " missed its deadline";
            ::kill(pid_, SIGKILL);
            (void)running();
            (void)eventually([&] { return !running(); }, std::chrono::seconds(10));
        }
        return status_;
    }
    void kill(int signal) {
        if (pid_ > 0 && !reaped_)
            ::kill(pid_, signal);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    LineReader reader_;
};

// Entries of a folder (0 when it does not exist); with `mark`, only those
// whose names contain it.
inline std::size_t entriesIn(const std::string& folder, const std::string& mark = "") {
    std::size_t n = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && (mark.empty() || name.find(mark) != std::string::npos))
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

// What a process holds that a link could leave behind. /dev/shm and the
// sync folder are shared with every test running at the same time, so only
// entries whose names carry `mark` (the names a test chose) are counted
// there; counts are compared with eventually(), never once.
struct Resources {
    std::size_t descriptors = 0, threads = 0, segments = 0, syncFiles = 0;

    static Resources now(const std::string& syncFolder, const std::string& mark) {
        Resources r;
        r.descriptors = entriesIn("/proc/self/fd");
        r.threads = entriesIn("/proc/self/task");
        r.segments = entriesIn("/dev/shm", mark);
        r.syncFiles = syncFolder.empty() ? 0 : entriesIn(syncFolder, mark);
        return r;
    }
    bool operator==(const Resources& o) const {
        return descriptors == o.descriptors && threads == o.threads && segments == o.segments &&
               syncFiles == o.syncFiles;
    }
    friend std::ostream& operator<<(std::ostream& out, const Resources& r) {
        return out << r.descriptors << " descriptors, " << r.threads << " threads, " << r.segments
                   << " /dev/shm entries, " << r.syncFiles << " sync-folder files";
    }
};

// A folder of its own under /tmp, removed with everything in it.
struct ScratchFolder {
    std::string path;
    ScratchFolder() {
        char name[] = "/tmp/transporttestXXXXXX";
        if (::mkdtemp(name) != nullptr)
            path = name;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

}  // namespace transport_test
