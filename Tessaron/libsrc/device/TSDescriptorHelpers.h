#pragma once
// Plain descriptor and socket helpers of the plain devices (pipes, the legacy
// TCP device): waits over up to three descriptors, reads and writes that
// survive interrupted calls and give a yield function its turn, the 32-bit
// integer pair that carries urgent messages on a side channel, SIGIO
// ownership, and a process-wide list of watched descriptors served by a
// SIGIO/SIGURG handler. Nothing here throws; results are counts, 1/0 or
// negative numbers as each function says, with errno as the system left it.

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>

#include "TSCallbackHandlers.h"

struct TSYieldPace;

using TSDescriptorYieldFunction = TSYieldFunction;
using TSDescriptorMessageHandler = TSMessageHandler;
// Reads one pending message of the device `key` into the cells; non-zero when
// it delivered one. Must not block when nothing is pending.
using TSDescriptorMessageReader = int (*)(void* key, std::uint64_t* code, std::uint64_t* argument);

// One entry of the watched-descriptor list.
struct TSDescriptorWatch {
    TSDescriptorWatch* next;
    void* key;
    TSDescriptorMessageReader reader;
    TSDescriptorMessageHandler messageHandler;
    void* messageHandlerCookie;
    int messageDescriptor;  // readable: a message is waiting; negative: none
    int urgentDescriptor;   // out-of-band data; used only without a message descriptor
};

extern "C" {

// One poll: input on the first, output on the second, only errors on the
// third; negative descriptors are ignored. Time-out in microseconds: 0 stays
// 0, other values below 1000 become 1 ms, larger ones are truncated to ms.
int ts_poll_descriptors(int input, int output, int error, int microseconds);
// -1 when all three are negative; else 1 ready, 0 time-out, negative failure
// (EINTR retried, at most 10 polls).
int ts_wait_descriptors(int input, int output, int error, int microseconds);
// Waits until one of the entries has its events (their revents tell which),
// in polls of `slice` milliseconds after a first look that does not wait,
// until the monotonic `deadline` in microseconds (0: none). Between empty
// polls it asks the yield function; when the events are there, at once or
// after a wait, it asks it too once the pace says it is due, so that a peer
// that always has bytes ready cannot keep it from its deadline. 1 ready,
// 0 deadline passed, -1 the yield function backed out, -2 the poll failed.
int ts_wait_paced(pollfd* entries, int count, int slice, std::int64_t deadline, TSDescriptorYieldFunction yield,
                  void* cookie, TSYieldRecord* record, TSYieldPace* pace);
// Reads what is there, waiting with ts_wait_paced and the caller's pace (one
// per link). Count read, -2 end of file, -1 error, 0 for n = 0 or a yield
// function that asked to stop; refused, the input stays unread. Slices:
// 200 ms without a yield function, 50 ms with one and the slice flag, 1 ms
// otherwise.
// Example: long got = ts_read_descriptor_paced(fd, buffer, sizeof buffer, nullptr, nullptr, 0, nullptr, &pace);
long ts_read_descriptor_paced(int descriptor, void* buffer, long n, TSDescriptorYieldFunction yield, void* cookie,
                              int useSlice, TSYieldRecord* record, TSYieldPace* pace);
// n when all is written, 0 for n = 0, -1 on failure (a reader that went
// away is seen by the poll before writing).
long ts_write_descriptor(int descriptor, const void* data, long n);
// 4 bytes in network order into the cell: 1, or 0 on end of file, failure
// or no complete integer within a second (a peer that announced a message
// and sends only part of it cannot hang the reader).
int ts_read_int(int descriptor, std::uint64_t* cell);
// Clears both cells; 0 when either read fails, and then the descriptor's
// status flags are set to O_ASYNC alone, so the next message raises SIGIO.
int ts_read_int_pair(int descriptor, std::uint64_t* first, std::uint64_t* second);
// Both values, 4 bytes each in network order; 1, or 0 on failure.
// Example: ts_write_int_pair(fd, 9, 0) writes 00 00 00 09 00 00 00 00.
int ts_write_int_pair(int descriptor, std::uint32_t first, std::uint32_t second);

// sigaction with an empty mask and no flags; the previous handler or -10.
long ts_set_signal_action(int signal, void (*handler)(int));
// F_SETOWN to this process and O_ASYNC as the status flags, on the first
// descriptor or (when negative) the second. 1 when both calls work.
int ts_enable_sigio(int descriptor, int second);
int ts_disable_sigio(int descriptor);

// The watched-descriptor list. A null handler removes the key's entry.
// Changes run with SIGIO and SIGURG blocked in the calling thread, and the
// dispatcher is kept out while an entry is unlinked, so it never walks a
// freed entry.
int ts_watch_descriptor(void* key, TSDescriptorMessageReader reader, TSDescriptorMessageHandler handler,
                        void* cookie, int messageDescriptor, int urgentDescriptor);
int ts_unwatch_descriptor(void* key);
int ts_watched_message_handler(void* key, TSDescriptorMessageHandler* handler, void** cookie);
// The SIGIO/SIGURG handler: one poll without waiting over every watched
// descriptor (any descriptor number), then each ready entry's reader and
// message handler.
void ts_dispatch_watched_descriptors(int signal);

int ts_gethostname(char* buffer, std::size_t size);
struct hostent* ts_gethostbyname(const char* name);
struct hostent* ts_gethostbyaddr(const void* address, socklen_t length, int type);
int ts_socket();
int ts_bind(int socket, const struct sockaddr* address, socklen_t length);
int ts_listen(int socket, int backlog);
int ts_accept(int socket, struct sockaddr* address, socklen_t* length);
int ts_connect(int socket, const struct sockaddr* address, socklen_t length);
int ts_getsockname(int socket, struct sockaddr* address, socklen_t* length);
int ts_close(int descriptor);
int ts_setsockopt(int socket, int level, int option, const void* value, socklen_t length);
long ts_recv(int socket, void* buffer, std::uint32_t size, int flags);
long ts_send(int socket, const void* data, std::uint32_t length, int flags);
std::uint32_t ts_htons(std::uint32_t value);
std::uint32_t ts_ntohs(std::uint32_t value);
std::uint32_t ts_htonl(std::uint32_t value);
std::uint32_t ts_ntohl(std::uint32_t value);
int ts_get_errno();
void ts_set_errno(int value);
int ts_set_keepalive(int socket);
// 0 on success, else errno (or -1 when errno is 0).
int ts_set_reuseaddr(int socket);
int ts_set_cloexec(int descriptor);
int ts_host_lookup_disabled();

}  // extern "C"
