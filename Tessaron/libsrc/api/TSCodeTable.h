#pragma once
// Code tables: fixed rows pairing a text with a number, looked up either
// way. An environment holds two, the error messages (kind 130) and the
// packet heads (kind 131); the table record only points at the fixed rows,
// so the lookups read no memory that a caller could change.

#include <cstddef>
#include <cstdint>

#include "TSLinkErrors.h"
#include "TSMemoryHooks.h"

// One row (its text in `message`, whatever the table holds); a row whose
// text is null ends a table.
using ts_code_row = TSLinkErrorRow;

enum : std::uint16_t { kTSCodeTableErrors = 130, kTSCodeTablePacketHeads = 131 };

struct ts_code_table {
    std::uint16_t kind;
    const ts_code_row* rows;
    TSMallocFunction allocate;
    TSFreeFunction release;
};

// The table of a kind, made with `allocate`; null for another kind, a missing
// function or no memory. Example:
//   ts_code_table* heads = ts_code_table_create(kTSCodeTablePacketHeads, malloc, free);
//   ts_code_table_number(heads, "ReturnPacket") == 3
ts_code_table* ts_code_table_create(int kind, TSMallocFunction allocate, TSFreeFunction release);
// Frees the table with the function it was made with; null is ignored.
void ts_code_table_release(ts_code_table* table);

// The text of the first row with the number, null when none (or no table).
const char* ts_code_table_text(const ts_code_table* table, std::int64_t number);
// The number of the first row whose text is the name (exact, case-sensitive);
// 0 when none.
std::int64_t ts_code_table_number(const ts_code_table* table, const char* name);
// The first row whose text is the name; null when none.
const ts_code_row* ts_code_table_row(const ts_code_table* table, const char* name);

// The same over rows of another size (rowSize bytes, at least a text pointer
// and a 64-bit number, in that order), ending with a null text.
const char* ts_code_rows_text(const void* rows, std::size_t rowSize, std::int64_t number);
std::int64_t ts_code_rows_number(const void* rows, std::size_t rowSize, const char* name);
const void* ts_code_rows_row(const void* rows, std::size_t rowSize, const char* name);
