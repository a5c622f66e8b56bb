#pragma once
// A pipes link: the descriptors a pipes device reads and writes, the process
// ids at both ends, its yield function and message handler. It is opened in
// one of two ways:
//   - launching: a program is started with its link ends on the descriptor
//     numbers it expects (standard input and output by default), and its
//     command line is made to ask for a ParentConnect link over Pipes;
//   - taking over inherited descriptors (ParentConnect): the launched program
//     opens its side on the descriptors it was given.
// Out-of-band messages travel over a pair of message pipes or, without them,
// as SIGTERM, SIGINT and SIGABRT to the peer process.
//
// The protocol text may carry, after its first ':', up to four decimal
// descriptor numbers as the child sees them (link input, link output, message
// input, message output), e.g. "Pipes:0,1,3,4"; default 0, 1, -1, -1.

#include <cstdint>

#include "TSCallbackHandlers.h"
#include "TSPipesRegistry.h"
#include "TSYieldRecord.h"

struct ts_pipes_link {
    std::int32_t readDescriptor;
    std::int32_t writeDescriptor;
    std::int32_t messageReadDescriptor;   // -1: messages travel as signals
    std::int32_t messageWriteDescriptor;  // -1: messages travel as signals
    char* name;
    std::int32_t parentProcessId;
    std::int32_t childProcessId;
    TSYieldFunction yieldFunction;
    void* yieldCookie;
    TSMessageHandler messageHandler;
    void* messageCookie;
    std::int32_t handshakeState;  // 0 not run, -1 running or failed, 1 done
    std::uint64_t spare;
    std::int32_t launched;
    ts_pipes_registry* registry;
    std::int32_t forceYield;
    std::int32_t directExec;
    std::int32_t watched;  // entered in the SIGIO dispatcher's list
    TSYieldPace yieldPace;  // when the link's reads and writes last asked the yield function
};

// Link option bits the launcher reads.
constexpr std::uint64_t kTSPipesDirectExecBits = 0x3;
constexpr std::uint64_t kTSPipesForceYieldBit = 0x200;

// Open errors that are not in the device result table.
constexpr std::int64_t kTSPipesChildEnded = 19;
constexpr std::int64_t kTSPipesNoWorld = 32;
constexpr std::int64_t kTSPipesNotFound = 46;
constexpr std::int64_t kTSPipesNotExecutable = 50;

extern "C" {

// Opens a link (the error word 0 on success): 32 no world, 34 protocol not
// Pipes, a second signal-messaged link or no descriptor at all, 35 mode not
// supported, 42 empty command, 46 program not found (or ended at once with
// status 126), 50 not executable, 8 out of memory, 19 the program ended
// during the start check or could not be recorded, -1 a pipe or fork failed.
// Example: ts_pipes_link_open(world->registry, "Pipes", 8, "/bin/prog -x", 0, &error)
ts_pipes_link* ts_pipes_link_open(ts_pipes_registry* registry, const char* protocol, std::uint64_t mode,
                                  const char* name, std::uint64_t options, std::int64_t* error);
void ts_pipes_link_close(ts_pipes_link* link);
// All bytes or -1; never calls the yield function.
long ts_pipes_link_write(ts_pipes_link* link, const void* bytes, long count);
// Non-zero when the yield function, asked because the link's pace says it
// is due, asks to back out; 0 otherwise (also without a yield function). A
// writer that always finds room calls it, so that a peer that reads as
// fast as we write cannot keep the yield function from its deadline.
int ts_pipes_link_yield_due(ts_pipes_link* link);
// Bytes read, 0 when the yield function stopped the wait or, bytes being
// there, asked to back out (they stay unread), -1 failure (also
// the end of the pipe of a launched child that was killed by a signal), -2
// the end of the pipe.
long ts_pipes_link_read(ts_pipes_link* link, void* buffer, long size);
// 1 sent, 0 not.
int ts_pipes_link_write_message(ts_pipes_link* link, std::uint64_t code, std::uint64_t argument);
// 1 read, 0 none.
int ts_pipes_link_read_message(ts_pipes_link* link, std::uint64_t* code, std::uint64_t* argument);
// Whether a message waits: -1 when the poll failed (or there is no message
// descriptor), else 0 or 1.
int ts_pipes_link_has_message(ts_pipes_link* link);
// Whether link bytes wait: -1 when the poll failed, else 0 or 1.
int ts_pipes_link_has_data(ts_pipes_link* link);
void ts_pipes_link_set_message_handler(ts_pipes_link* link, TSMessageHandler handler, void* cookie);
void ts_pipes_link_message_handler(ts_pipes_link* link, TSMessageHandler* handler, void** cookie);

// The "Y" exchange that opens the stream: 1 done, 0 failure, -2 stopped by
// the yield function (or a read of 0 bytes).
int ts_pipes_link_handshake(ts_pipes_link* link);

}  // extern "C"
