#include "StandardOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace {

std::atomic<bool> lost{false};
std::atomic<bool> reported{false};
// Held while the hook is called or changed: it is taken back (and what it
// uses freed) while the copier of a kernel's output may still be failing.
std::mutex hookLock;
std::function<void()> lostHook;

// std::cout's buffer once routed: every piece goes straight to
// writeStandardOutput, so the stream keeps no state of its own that two
// threads could share.
class StandardOutputBuffer : public std::streambuf {
protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        return size <= 0 || writeStandardOutput(data, static_cast<std::size_t>(size)) ? size : 0;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char one = traits_type::to_char_type(c);
        return writeStandardOutput(&one, 1) ? c : traits_type::eof();
    }
};

}  // namespace

void holdStandardDescriptors() {
    const int modes[3] = {O_WRONLY, O_RDONLY, O_RDONLY};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken: this one, as those below it are
        // open by now.
        const int held = ::open("/dev/null", modes[fd]);
        if (held >= 0 && held != fd) {
            (void)::dup2(held, fd);
            ::close(held);
        }
    }
}

void routeStandardOutputStream() {
    // Never destroyed: the streams are flushed after static objects are.
    static auto* buffer = new StandardOutputBuffer;
    std::cout.rdbuf(buffer);
}

bool writeAllTo(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor shared with a non-blocking one: wait for room.
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (w <= 0) {
            if (w == 0) errno = 0;
            return false;
        }
        data += w;
        size -= static_cast<std::size_t>(w);
    }
    return true;
}

bool writeStandardOutput(const char* data, std::size_t size) {
    if (lost.load(std::memory_order_acquire)) return false;
    if (writeAllTo(STDOUT_FILENO, data, size)) return true;
    reportStandardOutputLost(errno);
    return false;
}

bool standardOutputLost() { return lost.load(std::memory_order_acquire); }

void reportStandardOutputLost(int error) {
    lost.store(true, std::memory_order_release);
    if (reported.exchange(true)) return;
    // The producer is stopped first: a stalled reader of standard error
    // must not keep it going.
    {
        std::lock_guard<std::mutex> guard(hookLock);
        if (lostHook) lostHook();
    }
    if (error != 0)
        std::fprintf(stderr, "Error: writing standard output failed: %s.\n", std::strerror(error));
    else
        std::fprintf(stderr, "Error: writing standard output failed.\n");
    std::fflush(stderr);
}

void whenStandardOutputLost(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(hookLock);
    lostHook = std::move(hook);
}
