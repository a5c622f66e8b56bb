// A kernel that prints faster than anyone reads: test-only, asked for with
// MINIKERNEL_FLOOD=N in the environment (N MiB/s, 1 to 1024), by the
// minikernel's link mode and by the pool-server stand-in's kernels alike.
//
// Once the first request has been evaluated (so that the script entry point
// named its standard-output buffer file), the kernel answers nothing and
// appends to that file without end, N MiB each second, heeding neither an
// abort nor its link: only a signal, `stop` answering true, or 120 s end it.
//
// The output is lines of 32 bytes, "SSSSSSSS.ssssss OOOOOOOOOOOOOOO\n": the
// steady-clock (CLOCK_MONOTONIC) time in seconds when the line was written,
// and the line's own offset in the file, each zero-filled to 15 characters.
// So a reader can tell that what it got is a prefix of the file and when
// its last line was written.
//
// MINIKERNEL_FLOOD_STRING=N (1 to 2147483647) asks for another flood: the
// answer to the first request is a ReturnPacket holding one string of N
// bytes, sent in 64 KiB pieces as fast as the link takes them, so that the
// front end's read of that one token always finds bytes ready.
// With MINIKERNEL_FLOOD_STRING_SECONDS=S as well, DisplayPackets holding
// such a string (which a front end reads and passes over) go first, back
// to back, until S seconds have passed: however fast the machine, a
// deadline that falls within those seconds finds bytes ready.
//
// MINIKERNEL_PACKED_REALS=N puts a DisplayPacket holding a packed array of
// N reals before every answer, which a front end passes over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tessaron.h"

namespace mk {

// The rate asked for in MiB/s; 0 when the kernel is not to flood.
int floodRateFromEnvironment();

// Appends to `path` as above at `mibPerSecond` until `stop` answers true
// (when given) or 120 s have passed.
void floodBufferFile(const std::string& path, int mibPerSecond, const std::function<bool()>& stop);

// The string length asked for by MINIKERNEL_FLOOD_STRING; 0 when none.
std::int64_t floodStringFromEnvironment();
// The seconds MINIKERNEL_FLOOD_STRING_SECONDS asks for; 0 when none.
std::int64_t floodStringSecondsFromEnvironment();

// Sends head[s] (s: `bytes` bytes of "x") as fast as the link takes it;
// false when the link failed or `stop` answered true first.
bool floodString(TSLINK link, const char* head, std::int64_t bytes, const std::function<bool()>& stop);

// The number of reals MINIKERNEL_PACKED_REALS asks for (1 to 2^31 - 1); 0
// when none.
std::int64_t packedRealsFromEnvironment();

// Sends head[a] with `a` a packed array ('A', its 'D' shape, one token per
// element) of the reals 0, 1, 2, ... `count` - 1, as a kernel sends a
// vector of machine reals; false when the link failed.
bool sendPackedReals(TSLINK link, const char* head, std::int64_t count);

}  // namespace mk
