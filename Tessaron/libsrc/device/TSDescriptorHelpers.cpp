#include "TSDescriptorHelpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "TSMonotonicClock.h"
#include "TSYieldRecord.h"

namespace {

constexpr int maximumWatched = 1024;

// The watched list: published through an atomic head and replaced entry by
// entry, never changed in place. A dispatcher counts itself in, under the
// current phase, while it walks; an unlinked entry is freed only once every
// dispatcher that could have seen it has left, so a handler running on
// another thread never reads freed memory.
std::atomic<TSDescriptorWatch*> watchHead{nullptr};
std::atomic<int> dispatchPhase{0};
std::atomic<int> dispatchersInside[2] = {0, 0};
std::mutex watchChangeMutex;

// Blocks SIGIO and SIGURG in the calling thread for the life of the object,
// so its own dispatcher cannot interrupt a change half-way.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked() {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGIO);
        sigaddset(&block, SIGURG);
        pthread_sigmask(SIG_BLOCK, &block, &previous);
    }
    ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

private:
    sigset_t previous;
};

// Called by a changer (under the change mutex) after it unlinked an entry.
// The changer stores the list, then reads a count; a dispatcher raises a
// count, then reads the list. All four are sequentially consistent (not
// fenced: the thread sanitizer does not model fences), so one of the two
// sides sees the other's write: a dispatcher counted in after the changer saw
// its count at zero already walks the new list. Waiting for all dispatchers
// at once could wait forever while dispatches follow each other without a
// gap; so the phase flips and only those counted under the old phase are
// waited for, twice, to also cover a dispatcher still counted under the phase
// before (it read the phase before the previous change flipped it).
void waitForDispatchers() {
    for (int flip = 0; flip < 2; ++flip) {
        const int old = dispatchPhase.load(std::memory_order_relaxed);
        dispatchPhase.store(1 - old, std::memory_order_seq_cst);
        while (dispatchersInside[old].load(std::memory_order_seq_cst) != 0)
            ::usleep(100);
    }
}

// Unlinks the key's entry (the caller holds the change mutex); the entry,
// or null.
TSDescriptorWatch* unlinkEntry(void* key) {
    TSDescriptorWatch* previous = nullptr;
    for (TSDescriptorWatch* entry = watchHead.load(); entry != nullptr; entry = entry->next) {
        if (entry->key == key) {
            if (previous == nullptr)
                watchHead.store(entry->next, std::memory_order_seq_cst);
            else
                __atomic_store_n(&previous->next, entry->next, __ATOMIC_SEQ_CST);
            return entry;
        }
        previous = entry;
    }
    return nullptr;
}

int millisecondsFor(int microseconds) {
    if (microseconds == 0)
        return 0;
    if (microseconds < 1000)
        return 1;
    return microseconds / 1000;
}

}  // namespace

extern "C" {

int ts_poll_descriptors(int input, int output, int error, int microseconds) {
    pollfd entries[3] = {{input < 0 ? -1 : input, POLLIN, 0},
                         {output < 0 ? -1 : output, POLLOUT, 0},
                         {error < 0 ? -1 : error, 0, 0}};
    return ::poll(entries, 3, millisecondsFor(microseconds));
}

int ts_wait_descriptors(int input, int output, int error, int microseconds) {
    if (input < 0 && output < 0 && error < 0)
        return -1;
    int result = -1;
    for (int polls = 0; polls < 10; ++polls) {
        errno = 0;
        result = ts_poll_descriptors(input, output, error, microseconds);
        if (!(result < 0 && errno == EINTR))
            break;
    }
    return result > 0 ? 1 : result;
}

int ts_wait_paced(pollfd* entries, int count, int slice, std::int64_t deadline, TSDescriptorYieldFunction yield,
                  void* cookie, TSYieldRecord* record, TSYieldPace* pace) {
    // The first look does not wait. What is there, at once or after a wait,
    // is handed over only once the yield function, when due, has let it: a
    // peer that sends faster than we read, or a byte within every slice,
    // would otherwise never let it see its deadline. Between empty waits it
    // is always asked.
    bool waited = false;
    for (;;) {
        int wait = waited ? slice : 0;
        if (deadline != 0) {
            const std::int64_t left = deadline - TSMonotonicMicroseconds();
            if (left <= 0)
                return 0;
            if (left / 1000 < wait)
                wait = int(left / 1000) + 1;
        }
        errno = 0;
        const int ready = ::poll(entries, nfds_t(count), wait);
        if (ready > 0)
            return pace->askIfDue(yield, cookie, record) != 0 ? -1 : 1;
        if (ready < 0 && errno != EINTR)
            return -2;
        if (!waited) {
            waited = true;
            continue;
        }
        if (yield != nullptr && pace->ask(yield, cookie, record) != 0)
            return -1;
    }
}

long ts_read_descriptor_paced(int descriptor, void* buffer, long n, TSDescriptorYieldFunction yield, void* cookie,
                              int useSlice, TSYieldRecord* record, TSYieldPace* pace) {
    if (n == 0)
        return 0;
    const int slice = yield == nullptr ? 200 : (useSlice != 0 ? 50 : 1);
    pollfd entry{descriptor, POLLIN, 0};
    const int ready = ts_wait_paced(&entry, 1, slice, 0, yield, cookie, record, pace);
    if (ready == -1)
        return 0;
    if (ready < 0)
        return -1;
    const ssize_t got = ::read(descriptor, buffer, std::size_t(n));
    return got == 0 ? -2 : long(got);
}

long ts_write_descriptor(int descriptor, const void* data, long n) {
    if (n == 0)
        return 0;
    const char* bytes = static_cast<const char*>(data);
    long written = 0;
    while (written < n) {
        errno = 0;
        // Only hang-up and errors are asked for: a closed reader shows here
        // before a write could raise SIGPIPE.
        if (ts_poll_descriptors(-1, -1, descriptor, 0) != 0 && errno != EINTR)
            return -1;
        errno = 0;
        ssize_t put = ::write(descriptor, bytes + written, std::size_t(n - written));
        if (put > 0)
            written += put;
        else if (put == 0 || errno != EINTR)
            return -1;
    }
    return n;
}

int ts_read_int(int descriptor, std::uint64_t* cell) {
    unsigned char bytes[4];
    std::size_t have = 0;
    const std::int64_t deadline = TSMonotonicMicroseconds() + 1000000;
    while (have < 4) {
        const std::int64_t left = deadline - TSMonotonicMicroseconds();
        if (left <= 0)
            return 0;
        errno = 0;
        int ready = ts_poll_descriptors(descriptor, -1, -1, int(left < 200000 ? left : 200000));
        if (ready < 0 && errno != EINTR)
            return 0;
        if (ready <= 0)
            continue;
        ssize_t got = ::read(descriptor, bytes + have, 4 - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        have += std::size_t(got);
    }
    std::uint32_t value;
    __builtin_memcpy(&value, bytes, 4);
    *cell = ntohl(value);
    return 1;
}

int ts_read_int_pair(int descriptor, std::uint64_t* first, std::uint64_t* second) {
    if (descriptor < 0)
        return 0;
    *first = 0;
    *second = 0;
    if (ts_read_int(descriptor, first) == 1 && ts_read_int(descriptor, second) == 1)
        return 1;
    ::fcntl(descriptor, F_SETFL, O_ASYNC);
    return 0;
}

int ts_write_int_pair(int descriptor, std::uint32_t first, std::uint32_t second) {
    if (descriptor < 0)
        return 0;
    const std::uint32_t words[2] = {htonl(first), htonl(second)};
    const char* bytes = reinterpret_cast<const char*>(words);
    std::size_t written = 0;
    while (written < sizeof words) {
        ssize_t put = ::write(descriptor, bytes + written, sizeof words - written);
        if (put > 0)
            written += std::size_t(put);
        else if (!(put < 0 && errno == EINTR))
            return 0;
    }
    return 1;
}

long ts_set_signal_action(int signal, void (*handler)(int)) {
    struct sigaction action {}, previous {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, &previous) != 0)
        return -10;
    return long(reinterpret_cast<std::intptr_t>(previous.sa_handler));
}

int ts_enable_sigio(int descriptor, int second) {
    const int chosen = descriptor >= 0 ? descriptor : second;
    if (chosen < 0)
        return 0;
    if (::fcntl(chosen, F_SETOWN, ::getpid()) != 0)
        return 0;
    return ::fcntl(chosen, F_SETFL, O_ASYNC) == 0 ? 1 : 0;
}

int ts_disable_sigio(int descriptor) {
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0)
        return 0;
    return ::fcntl(descriptor, F_SETFL, flags & ~O_ASYNC) == 0 ? 1 : 0;
}

int ts_watch_descriptor(void* key, TSDescriptorMessageReader reader, TSDescriptorMessageHandler handler,
                        void* cookie, int messageDescriptor, int urgentDescriptor) {
    if (handler == nullptr) {
        (void)ts_unwatch_descriptor(key);
        return 1;
    }
    AsyncSignalsBlocked blocked;
    std::lock_guard<std::mutex> guard(watchChangeMutex);
    int count = 0;
    for (TSDescriptorWatch* entry = watchHead.load(); entry != nullptr; entry = entry->next)
        ++count;
    auto* fresh = static_cast<TSDescriptorWatch*>(std::malloc(sizeof(TSDescriptorWatch)));
    if (fresh == nullptr)
        return 0;
    *fresh = {nullptr, key, reader, handler, cookie, messageDescriptor, urgentDescriptor};
    TSDescriptorWatch* old = unlinkEntry(key);
    if (old == nullptr && count >= maximumWatched) {
        std::free(fresh);
        return 0;
    }
    fresh->next = watchHead.load();
    watchHead.store(fresh, std::memory_order_release);
    if (old != nullptr) {
        waitForDispatchers();
        std::free(old);
    }
    return 1;
}

int ts_unwatch_descriptor(void* key) {
    AsyncSignalsBlocked blocked;
    std::lock_guard<std::mutex> guard(watchChangeMutex);
    TSDescriptorWatch* old = unlinkEntry(key);
    if (old == nullptr)
        return 0;
    waitForDispatchers();
    std::free(old);
    return 1;
}

int ts_watched_message_handler(void* key, TSDescriptorMessageHandler* handler, void** cookie) {
    AsyncSignalsBlocked blocked;
    std::lock_guard<std::mutex> guard(watchChangeMutex);
    for (TSDescriptorWatch* entry = watchHead.load(); entry != nullptr; entry = entry->next) {
        if (entry->key == key) {
            if (handler != nullptr)
                *handler = entry->messageHandler;
            if (cookie != nullptr)
                *cookie = entry->messageHandlerCookie;
            return 1;
        }
    }
    return 0;
}

void ts_dispatch_watched_descriptors(int) {
    const int savedErrno = errno;
    const int phase = dispatchPhase.load(std::memory_order_seq_cst);
    dispatchersInside[phase].fetch_add(1, std::memory_order_seq_cst);
    // poll, not select: a descriptor number above 1023 would overrun an fd_set.
    pollfd entries[maximumWatched];
    TSDescriptorWatch* owners[maximumWatched];
    int used = 0;
    for (TSDescriptorWatch* entry = watchHead.load(std::memory_order_seq_cst); entry != nullptr && used < maximumWatched;
         entry = __atomic_load_n(&entry->next, __ATOMIC_SEQ_CST)) {
        if (entry->messageDescriptor >= 0)
            entries[used] = {entry->messageDescriptor, POLLIN, 0};
        else if (entry->urgentDescriptor >= 0)
            entries[used] = {entry->urgentDescriptor, POLLPRI, 0};
        else
            continue;
        owners[used++] = entry;
    }
    int ready = -1;
    for (int tries = 0; tries < 10; ++tries) {
        ready = ::poll(entries, nfds_t(used), 0);
        if (!(ready < 0 && errno == EINTR))
            break;
    }
    if (ready != 0 && used > 0) {
        for (int i = 0; i < used; ++i) {
            // After a failed poll every entry counts as ready; readers do not block.
            const bool isReady = ready < 0 || (entries[i].revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) != 0;
            if (!isReady)
                continue;
            TSDescriptorWatch* entry = owners[i];
            std::uint64_t code = 0, argument = 0;
            if (entry->reader != nullptr && entry->reader(entry->key, &code, &argument) != 0 &&
                entry->messageHandler != nullptr)
                entry->messageHandler(entry->messageHandlerCookie, std::int32_t(code & 0xFFFFFFFFu),
                                      std::int32_t(argument & 0xFFFFFFFFu));
        }
    }
    dispatchersInside[phase].fetch_sub(1, std::memory_order_release);
    errno = savedErrno;
}

int ts_gethostname(char* buffer, std::size_t size) { return ::gethostname(buffer, size); }
struct hostent* ts_gethostbyname(const char* name) { return ::gethostbyname(name); }
struct hostent* ts_gethostbyaddr(const void* address, socklen_t length, int type) {
    return ::gethostbyaddr(address, length, type);
}
int ts_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
int ts_bind(int socket, const struct sockaddr* address, socklen_t length) { return ::bind(socket, address, length); }
int ts_listen(int socket, int backlog) { return ::listen(socket, backlog); }
int ts_accept(int socket, struct sockaddr* address, socklen_t* length) { return ::accept4(socket, address, length, SOCK_CLOEXEC); }
int ts_connect(int socket, const struct sockaddr* address, socklen_t length) {
    return ::connect(socket, address, length);
}
int ts_getsockname(int socket, struct sockaddr* address, socklen_t* length) {
    return ::getsockname(socket, address, length);
}
int ts_close(int descriptor) { return ::close(descriptor); }
int ts_setsockopt(int socket, int level, int option, const void* value, socklen_t length) {
    return ::setsockopt(socket, level, option, value, length);
}
long ts_recv(int socket, void* buffer, std::uint32_t size, int flags) { return ::recv(socket, buffer, size, flags); }
long ts_send(int socket, const void* data, std::uint32_t length, int flags) {
    return ::send(socket, data, length, flags);
}
std::uint32_t ts_htons(std::uint32_t value) { return ((value & 0x00FF00FFu) << 8) | ((value >> 8) & 0x00FF00FFu); }
std::uint32_t ts_ntohs(std::uint32_t value) { return ts_htons(value); }
std::uint32_t ts_htonl(std::uint32_t value) { return __builtin_bswap32(value); }
std::uint32_t ts_ntohl(std::uint32_t value) { return __builtin_bswap32(value); }
int ts_get_errno() { return errno; }
void ts_set_errno(int value) { errno = value; }
int ts_set_keepalive(int socket) {
    int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}
int ts_set_reuseaddr(int socket) {
    int on = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0)
        return 0;
    return errno != 0 ? errno : -1;
}
int ts_set_cloexec(int descriptor) { return ::fcntl(descriptor, F_SETFD, FD_CLOEXEC); }
int ts_host_lookup_disabled() { return 0; }

}  // extern "C"
