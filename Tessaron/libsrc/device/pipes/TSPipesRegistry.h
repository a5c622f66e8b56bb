#pragma once
// The Pipes world and the process-wide registry behind it.
//
// A world (one per environment) owns its allocate and free functions, a table
// of the children it launched and a list of its launched links. Because
// children, signals and the parent link belong to the whole process, every
// world is filed in one registry, guarded by one lock, that the transport's
// signal handling walks: SIGCHLD collects launched children's status, and
// SIGTERM, SIGINT and SIGABRT become out-of-band messages 1, 2 and 3.
//
// Signal context does only async-signal-safe work: the signal function writes
// the signal number into a pipe, and one registry thread ("TS-Pipes-Signals")
// does the reaping and the delivery under the registry lock. A terminating
// signal that no pipes link takes (no signal-messaged link, no launched link
// with a message handler) gets the disposition the process had before the
// library: the default action is restored and the signal raised again, an
// ignore stays an ignore, and a handler of the program's own is run by the
// signal-handler manager's chaining.

#include <cstdint>

#include "TSCallbackHandlers.h"
#include "TSPipesChildTable.h"

struct TSValueList;
struct ts_pipes_link;

struct ts_pipes_registry {
    TSPipesAllocate allocate;
    TSPipesFree release;
    ts_child_table* children;
    ts_world_allocator* allocator;
    std::uint64_t worldId;
};

struct ts_pipes_world {
    ts_pipes_registry* registry;
    TSPipesAllocate allocate;
    TSPipesFree release;
};

// Scoped hold of the registry lock; nothing when no world exists.
class TSPipesRegistryHold {
public:
    TSPipesRegistryHold();
    ~TSPipesRegistryHold();
    TSPipesRegistryHold(const TSPipesRegistryHold&) = delete;
    TSPipesRegistryHold& operator=(const TSPipesRegistryHold&) = delete;
    bool isHeld() const { return held; }

private:
    bool held = false;
};

extern "C" {

// Files a new world (null when a function is missing or anything fails; then
// nothing is left behind). The first world makes the lock, the maps and the
// registry thread.
ts_pipes_registry* ts_pipes_registry_create(TSPipesAllocate allocate, TSPipesFree release);
// Unfiles the world; its launched links are not closed. The last world takes
// the lock, the maps and the thread down.
void ts_pipes_registry_release(ts_pipes_registry* record);

// The world's launched links (borrowed pointers). 1 on success.
int ts_pipes_registry_add_link(ts_pipes_registry* record, ts_pipes_link* link);
void ts_pipes_registry_remove_link(ts_pipes_registry* record, ts_pipes_link* link);

// The one signal function of the four signals (SIGCHLD, SIGTERM, SIGINT,
// SIGABRT), installed through the signal-handler manager.
void ts_pipes_signal_function(int signal);
// The SIGCHLD walk: every world's finished children, under the registry lock.
void ts_pipes_reap_children();
// Delivery of message 1, 2 or 3 (what SIGTERM, SIGINT and SIGABRT turn into),
// under the registry lock.
void ts_pipes_deliver_message(int code);

// The signal-messaged link (the one ParentConnect link without message
// descriptors). Claiming answers 0 when another link holds the place.
int ts_pipes_claim_signal_link(ts_pipes_link* link);
void ts_pipes_release_signal_link(ts_pipes_link* link);
int ts_pipes_is_signal_link(const ts_pipes_link* link);
void ts_pipes_signal_link_handler(TSMessageHandler* handler, void** cookie);
void ts_pipes_set_signal_link_handler(TSMessageHandler handler, void* cookie);
// Takes the pending code and argument: 1 when one was pending.
int ts_pipes_take_pending_message(std::uint64_t* code, std::uint64_t* argument);
int ts_pipes_message_pending();

// A launched link's handler went from none to one (+1) or back (-1): links
// that can take a terminating signal are counted, so signal context can tell
// without a lock.
void ts_pipes_count_taker(int change);
// How many worlds, link lists and takers there are (for the tests).
long ts_pipes_world_count();
long ts_pipes_signal_takers();
std::uint64_t ts_pipes_next_world_id();

}  // extern "C"
