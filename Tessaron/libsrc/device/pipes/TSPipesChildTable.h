#pragma once
// The plain routines of the pipes transport: the table in which a Pipes world
// records the children it launched and how they ended, the program checks the
// launcher runs before it forks, the bounded text copy behind every text
// answer of the world, and the world's allocator record.
//
// Records come from the caller's allocate function and go back through the
// matching free function. The table itself takes no lock: the Pipes registry
// lock guards every table (TSPipesRegistry.h).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "TSStdAllocator.h"

using TSPipesAllocate = void* (*)(std::size_t);
using TSPipesFree = void (*)(void*);

// How one child ended, as the last successful waitpid reported it.
struct ts_child_status {
    std::int32_t rawStatus;
    std::int32_t state;  // 0 running, 1 exited, 2 killed by a signal, 3 stopped
    std::int32_t value;  // exit code, signal number or stop signal
};

enum : std::int32_t {
    kTSChildRunning = 0,
    kTSChildExited = 1,
    kTSChildKilled = 2,
    kTSChildStopped = 3,
};

struct ts_child_table {
    TSPipesAllocate allocate;
    TSPipesFree release;
    TSMap<std::int32_t, ts_child_status>* children;
    std::int32_t callerStorage;
};

extern "C" {

// Both functions are required; null when either is missing or memory runs out.
// Example: ts_child_table* t = ts_child_table_create(malloc, free); ... ts_child_table_destroy(t);
ts_child_table* ts_child_table_create(TSPipesAllocate allocate, TSPipesFree release);
ts_child_table* ts_child_table_init(ts_child_table* storage, TSPipesAllocate allocate, TSPipesFree release);
void ts_child_table_destroy(ts_child_table* table);
// 2 added (an id already present stays as it is), 1 failure.
int ts_child_table_add(ts_child_table* table, std::int32_t processId);
int ts_child_table_erase(ts_child_table* table, std::int32_t processId);
// Collects, without waiting, the status of every child of the table that has
// finished, by its own id only (children of others are never touched). A
// waitpid that reports no child for an id (reaped by someone else) leaves
// its entry as it was. Answers 2.
int ts_child_table_reap(ts_child_table* table);
// Records a status that waitpid gave for one of the table's children.
void ts_child_table_record(ts_child_table* table, std::int32_t processId, int status);
// -1 when absent (or a null table).
int ts_child_table_state(const ts_child_table* table, std::int32_t processId);
int ts_child_table_value(const ts_child_table* table, std::int32_t processId);
// Removes every child that exited or was killed; 2, or 1 for a null table.
int ts_child_table_prune(ts_child_table* table);
// The number of entries (for the tests and the leak checks).
long ts_child_table_size(const ts_child_table* table);

// A copy without one pair of enclosing quotes (' or "), else the whole text.
char* ts_strip_command_quotes(const char* text, std::size_t length, TSPipesAllocate allocate, TSPipesFree release);
// 1 when the path is a regular file, directly or in a folder of PATH; 0 not.
int ts_regular_file_in_path(const char* path);
// 1 when the path is an executable regular file, directly or in PATH; 0 not.
int ts_executable_in_path(const char* path);
// The first word of a command line, quotes and backslash-blank escapes
// resolved; null when allocate fails.
char* ts_command_first_word(const char* command, TSPipesAllocate allocate);

// min(length, size) bytes of the text, a zero byte only when it fits; the
// size becomes the count copied. Answers 1.
// Example: char b[5]; std::uint64_t n = 5; ts_copy_bounded("Pipes", b, &n);  // n == 5, no zero
int ts_copy_bounded(const char* text, char* buffer, std::uint64_t* size);

struct ts_world_allocator {
    TSPipesAllocate allocate;
    TSPipesFree release;
    std::int32_t callerStorage;
};
ts_world_allocator* ts_world_allocator_create(TSPipesAllocate allocate, TSPipesFree release);
ts_world_allocator* ts_world_allocator_init(ts_world_allocator* storage, TSPipesAllocate allocate,
                                            TSPipesFree release);
void ts_world_allocator_free(ts_world_allocator* record);
void* ts_world_allocator_release(ts_world_allocator* record, void* block);

}  // extern "C"
