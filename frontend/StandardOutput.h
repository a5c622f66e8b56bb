#pragma once
// Standard output carries the run's answer: a write to it that fails is the
// run's failure, never a silent loss. Every write of the program's own to
// descriptor 1 goes through writeStandardOutput (std::cout as well, once
// routeStandardOutputStream has run); the first failure prints one line on
// standard error, and from then on nothing more is written.
#include <cstddef>
#include <functional>
#include <string_view>

// Holds each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// no descriptor the program (or the link library) opens later takes its
// number: had a pipe of ours become descriptor 1, the answer would go into
// it. The descriptor is opened for the other direction only (0 write-only,
// 1 and 2 read-only): a read from standard input, or a write to standard
// output or error, still fails as on a closed descriptor (EBADF), for this
// program and for a kernel that inherits it. Not close-on-exec: a child
// must find the number taken too. Call first thing in main.
void holdStandardDescriptors();

// From now on std::cout writes through writeStandardOutput, unbuffered:
// what it prints is checked like every other write, and needs no flush
// before a child that shares the descriptor writes.
void routeStandardOutputStream();

// Writes all `size` bytes to descriptor 1 (through short writes, EINTR, and
// a non-blocking descriptor). The first failure prints "Error: writing
// standard output failed: <reason>." on standard error and calls the hook
// set by whenStandardOutputLost; after it every call writes nothing and
// returns false. Safe to call from any thread.
bool writeStandardOutput(const char* data, std::size_t size);
inline bool writeStandardOutput(std::string_view text) { return writeStandardOutput(text.data(), text.size()); }

// Whether some write to standard output has failed.
bool standardOutputLost();

// A failure of standard output found elsewhere (stdio's own stream when it
// is closed at the end): the same line, unless one was printed already.
// `error` is the system's errno, 0 when unknown.
void reportStandardOutputLost(int error);

// Called once, on the thread whose write failed, just before the line is
// printed (a stalled reader of standard error must not hold it back):
// whoever produces the output (a running kernel) can then be stopped, as
// nobody can read it. An empty function takes the hook back; once that
// returns, the hook is not called any more.
void whenStandardOutputLost(std::function<void()> hook);

// Writes all `size` bytes to `fd`, through short writes, EINTR and a
// non-blocking descriptor. False with errno set (0 for a write of nothing).
bool writeAllTo(int fd, const char* data, std::size_t size);
