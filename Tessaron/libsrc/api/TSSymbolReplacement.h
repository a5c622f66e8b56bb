#pragma once
// The symbol-replacement table of a link: (private, public) context-name
// pairs. Symbols put with a private context go out with the public one, and
// symbols that arrive with a public context are handed over with the
// private one. A context is the part of a name before its first grave
// accent. Clones share pairs; the table is locked on its own.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "TSAllocatorPair.h"

struct ts_replacement_pair {
    std::string privateName;
    std::string publicName;
};

struct ts_replacement_table {
    const TSAllocatorPair* owner = nullptr;
    std::mutex lock;
    std::map<std::int64_t, std::shared_ptr<ts_replacement_pair>> map;
    std::int64_t nextId = 0;
    std::shared_ptr<ts_replacement_pair> single;
    bool singleMode = true;
};

ts_replacement_table* ts_replacement_table_create(const TSAllocatorPair* owner);
void ts_replacement_table_destroy(ts_replacement_table* table);
ts_replacement_table* ts_replacement_table_clone(ts_replacement_table* table);
// The pair's id, or -1 (null arguments, names outside ASCII, no memory).
std::int64_t ts_replacement_add(ts_replacement_table* table, const char* privateName, int privateLength,
                                const char* publicName, int publicLength);
int ts_replacement_remove(ts_replacement_table* table, std::int64_t id);
void ts_replacement_clear(ts_replacement_table* table);
bool ts_replacement_has_pairs(ts_replacement_table* table);

// The name (size in bytes, a count in characters or units, in text form
// `form`) rewritten in direction 0 (private to public) or 1; a new block
// from the table's allocator, or null when no pair applies. *size and
// *count describe the new name.
void* ts_replacement_rewrite(ts_replacement_table* table, const void* name, std::int64_t* size,
                             std::int64_t* count, int form, int direction);
void ts_replacement_release(ts_replacement_table* table, void* name);

// For the getters: rewrites a block from allocateWithSize in place of
// *data (two zero units behind it); 0, or 8 without memory.
int ts_replacement_apply(ts_replacement_table* table, const TSAllocatorPair* allocator, int form, int direction,
                         std::uint8_t** data, std::int64_t* bytes);
