/*
 * Tracks child processes by process id behind a C interface, next to small helpers for command
 * text, path lookup and allocator records. A child enters as running; a reap pass or a status
 * handed in from outside then updates it through one decoder, and pruning drops those that ended.
 * Blocks come from the caller's allocate function, while the map itself uses new. Nothing here
 * takes a lock, so a call that changes a table must not overlap another call on it.
 */
#include "TSPipesChildTable.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "TSException.h"
#include "TSFileManager.h"

namespace {

using ChildMap = TSMap<std::int32_t, ts_child_status>;

// Turns a failed allocation into null, since the C entry points report failure by return value.
ChildMap* newMap() {
    try {
        return new ChildMap;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The raw status is kept in every case; state and value change only for an exit, a kill or a stop.
// With the usual Unix encoding, 256 becomes exited with value 1, and 9 becomes killed with value
// 9.
void recordStatus(ts_child_status& entry, int status) {
    entry.rawStatus = status;
    if (WIFEXITED(status)) {
        entry.state = kTSChildExited;
        entry.value = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        entry.state = kTSChildKilled;
        entry.value = WTERMSIG(status);
    } else if (WIFSTOPPED(status)) {
        entry.state = kTSChildStopped;
        entry.value = WSTOPSIG(status);
    }
}

}  // namespace

extern "C" {

// Storage stays the caller's, which the final 1 records so that destroy frees only the map. Do not
// call it on a live table: the old map pointer would be overwritten and lost.
ts_child_table* ts_child_table_init(ts_child_table* storage, TSPipesAllocate allocate, TSPipesFree release) {
    if (storage == nullptr || allocate == nullptr || release == nullptr)
        return nullptr;
    ChildMap* children = newMap();
    if (children == nullptr)
        return nullptr;
    *storage = {allocate, release, children, 1};
    return storage;
}

ts_child_table* ts_child_table_create(TSPipesAllocate allocate, TSPipesFree release) {
    if (allocate == nullptr || release == nullptr)
        return nullptr;
    auto* table = static_cast<ts_child_table*>(allocate(sizeof(ts_child_table)));
    if (table == nullptr)
        return nullptr;
    if (ts_child_table_init(table, allocate, release) == nullptr) {
        release(table);
        return nullptr;
    }
    // Init has just marked the block as caller-owned; clearing the mark afterwards is what makes
    // destroy release it.
    table->callerStorage = 0;
    return table;
}

void ts_child_table_destroy(ts_child_table* table) {
    if (table == nullptr)
        return;
    delete table->children;
    // In caller-held storage the null map makes later calls answer as for a missing table, and a
    // second destroy harmless.
    table->children = nullptr;
    if (table->callerStorage == 0)
        table->release(table);
}

int ts_child_table_add(ts_child_table* table, std::int32_t processId) {
    if (table == nullptr || table->children == nullptr)
        return 1;
    try {
        // An id already present keeps its old entry and the call still answers 2, so a reused
        // process id must be erased or pruned before it can count as running again.
        table->children->emplace(processId, ts_child_status{0, kTSChildRunning, 0});
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return 2;
}

int ts_child_table_erase(ts_child_table* table, std::int32_t processId) {
    if (table == nullptr || table->children == nullptr)
        return 1;
    table->children->erase(processId);
    return 2;
}

int ts_child_table_reap(ts_child_table* table) {
    if (table == nullptr || table->children == nullptr)
        return 1;
    // Every finished child in one pass: SIGCHLDs coalesce, so one signal may
    // stand for several children.
    for (auto& [id, entry] : *table->children) {
        // An ended child has already been waited for, and the system may give its id to a new
        // process, so it is not polled again. A stopped child can still end, so it is.
        if (entry.state != kTSChildRunning && entry.state != kTSChildStopped)
            continue;
        int status = 0;
        pid_t found;
        do {
            // WNOHANG makes this return 0 at once for a child with nothing to report. That, like
            // an error other than EINTR, leaves the entry as it was.
            found = ::waitpid(id, &status, WNOHANG);
        } while (found < 0 && errno == EINTR);
        if (found == id)
            recordStatus(entry, status);
    }
    return 2;
}

// Takes a status that was collected by a wait elsewhere; ids not in the table are ignored.
void ts_child_table_record(ts_child_table* table, std::int32_t processId, int status) {
    if (table == nullptr || table->children == nullptr)
        return;
    auto entry = table->children->find(processId);
    if (entry != table->children->end())
        recordStatus(entry->second, status);
}

int ts_child_table_state(const ts_child_table* table, std::int32_t processId) {
    if (table == nullptr || table->children == nullptr)
        return -1;
    auto entry = table->children->find(processId);
    return entry == table->children->end() ? -1 : entry->second.state;
}

// The state tells how to read the result: an exit code or a signal number, and 0 for a child still
// running as added. An unknown id gives -1.
int ts_child_table_value(const ts_child_table* table, std::int32_t processId) {
    if (table == nullptr || table->children == nullptr)
        return -1;
    auto entry = table->children->find(processId);
    return entry == table->children->end() ? -1 : entry->second.value;
}

int ts_child_table_prune(ts_child_table* table) {
    if (table == nullptr || table->children == nullptr)
        return 1;
    // Erasing invalidates the current iterator, so the loop continues from the one erase returns
    // and steps forward only over kept entries.
    for (auto entry = table->children->begin(); entry != table->children->end();) {
        if (entry->second.state == kTSChildExited || entry->second.state == kTSChildKilled)
            entry = table->children->erase(entry);
        else
            ++entry;
    }
    return 2;
}

long ts_child_table_size(const ts_child_table* table) {
    return table == nullptr || table->children == nullptr ? 0 : long(table->children->size());
}

char* ts_strip_command_quotes(const char* text, std::size_t length, TSPipesAllocate allocate, TSPipesFree) {
    if (text == nullptr || allocate == nullptr)
        return nullptr;
    std::size_t from = 0, count = length;
    // Only one matching outer pair is removed. The seven characters 'ls -l' give from 1 and count
    // 5, so six bytes are allocated with the terminator; a lone quote fails the length test and is
    // copied as it is.
    if (length >= 2 && (text[0] == '\'' || text[0] == '"') && text[length - 1] == text[0]) {
        from = 1;
        count = length - 2;
    }
    auto* copy = static_cast<char*>(allocate(count + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text + from, count);
    copy[count] = '\0';
    return copy;
}

// Answers 1 when found, 0 when not or when the lookup throws a TSException, and -1 when memory ran
// out, so test for 1 rather than for nonzero.
int ts_regular_file_in_path(const char* path) {
    if (path == nullptr || *path == '\0')
        return 0;
    try {
        return TSFileManager().fileExistsAtPathOrInSearchPath(path) ? 1 : 0;
    } catch (const TSException&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int ts_executable_in_path(const char* path) {
    if (path == nullptr || *path == '\0')
        return 0;
    try {
        return TSFileManager().isExecutableFileAtPathOrInSearchPath(path) ? 1 : 0;
    } catch (const TSException&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

char* ts_command_first_word(const char* command, TSPipesAllocate allocate) {
    if (command == nullptr || allocate == nullptr)
        return nullptr;
    try {
        TSString word = TSFileManager::programPathFromCommandLine(command);
        auto* copy = static_cast<char*>(allocate(word.size() + 1));
        if (copy == nullptr)
            return nullptr;
        // The extra byte copies the terminator along with the word.
        std::memcpy(copy, word.c_str(), word.size() + 1);
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int ts_copy_bounded(const char* text, char* buffer, std::uint64_t* size) {
    const std::uint64_t length = std::strlen(text);
    // Size holds the capacity on entry and the bytes copied on return. For "abcde", capacity 8
    // copies 5 and adds a terminator, while capacity 5 or less fills the buffer without one, so
    // callers must go by the returned size.
    const std::uint64_t n = length < *size ? length : *size;
    std::memcpy(buffer, text, std::size_t(n));
    if (n < *size)
        buffer[n] = '\0';
    *size = n;
    return 1;
}

ts_world_allocator* ts_world_allocator_init(ts_world_allocator* storage, TSPipesAllocate allocate,
                                            TSPipesFree release) {
    if (storage == nullptr || allocate == nullptr || release == nullptr)
        return nullptr;
    *storage = {allocate, release, 1};
    return storage;
}

ts_world_allocator* ts_world_allocator_create(TSPipesAllocate allocate, TSPipesFree release) {
    if (allocate == nullptr || release == nullptr)
        return nullptr;
    auto* record = static_cast<ts_world_allocator*>(allocate(sizeof(ts_world_allocator)));
    if (record == nullptr)
        return nullptr;
    (void)ts_world_allocator_init(record, allocate, release);
    // Replaces the mark set by init, so that ts_world_allocator_free gives this block back; a
    // record in caller storage is left alone there.
    record->callerStorage = 0;
    return record;
}

void ts_world_allocator_free(ts_world_allocator* record) {
    if (record != nullptr && record->callerStorage == 0)
        record->release(record);
}

void* ts_world_allocator_release(ts_world_allocator* record, void* block) {
    if (record != nullptr && block != nullptr)
        record->release(block);
    return block;
}

}  // extern "C"
