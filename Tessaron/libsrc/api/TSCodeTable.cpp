/*
 * Lookups in both directions walk the rows from the top until a null text stops them. The
 * ts_code_table functions turn a null table into null or 0 and otherwise hand the record's rows to
 * the ts_code_rows functions, which step through raw bytes so that one loop serves rows of
 * different sizes. No row count is kept, so the closing null row is what keeps a walk inside its
 * table.
 */
#include "TSCodeTable.h"

#include <cstring>

namespace {

// Looked up by exact name; the first match wins. Two heads share 14 and two
// share 10; 0 means no packet.
const ts_code_row packetHeadRows[] = {
    {"CallPacket", 7},           {"EvaluatePacket", 13},         {"ReturnPacket", 3},
    {"InputNamePacket", 8},      {"Enter", 14},                  {"EnterTextPacket", 14},
    {"EnterExpressionPacket", 15}, {"OutputNamePacket", 9},      {"ReturnTextPacket", 4},
    {"ReturnExpressionPacket", 16}, {"DisplayPacket", 11},       {"DisplayEndPacket", 12},
    {"MessagePacket", 5},        {"TextPacket", 2},              {"InputPacket", 1},
    {"InputStringPacket", 21},   {"MenuPacket", 6},              {"SyntaxPacket", 10},
    {"ErrorPacket", 10},         {"SuspendPacket", 17},          {"ResumePacket", 18},
    {"BeginDialogPacket", 19},   {"EndDialogPacket", 20},        {nullptr, 0},
};

const char* textOf(const unsigned char* row) {
    const char* text;
    std::memcpy(&text, row, sizeof text);
    return text;
}

// The number has to start right after the text pointer, at offset 8 where pointers take 8 bytes;
// memcpy reads it without relying on the row's type or alignment.
std::int64_t numberOf(const unsigned char* row) {
    std::int64_t number;
    std::memcpy(&number, row + sizeof(const char*), sizeof number);
    return number;
}

// With 8-byte pointers the smallest usable row is 16 bytes; extra bytes after the number are
// skipped by the stride.
bool rowSizeUsable(const void* rows, std::size_t rowSize) {
    return rows != nullptr && rowSize >= sizeof(const char*) + sizeof(std::int64_t);
}

}  // namespace

ts_code_table* ts_code_table_create(int kind, TSMallocFunction allocate, TSFreeFunction release) {
    // The kind is compared as an int before it is narrowed, so 65666, which would become 130 in 16
    // bits, is refused.
    if ((kind != kTSCodeTableErrors && kind != kTSCodeTablePacketHeads) || allocate == nullptr ||
        release == nullptr)
        return nullptr;
    auto* table = static_cast<ts_code_table*>(allocate(sizeof(ts_code_table)));
    if (table == nullptr)
        return nullptr;
    table->kind = static_cast<std::uint16_t>(kind);
    table->rows = kind == kTSCodeTableErrors ? TSLinkErrorRows : packetHeadRows;
    table->allocate = allocate;
    table->release = release;
    return table;
}

void ts_code_table_release(ts_code_table* table) {
    // Only the record is freed, since its rows are static data it merely points at.
    if (table != nullptr)
        table->release(table);
}

const char* ts_code_table_text(const ts_code_table* table, std::int64_t number) {
    return table != nullptr ? ts_code_rows_text(table->rows, sizeof(ts_code_row), number) : nullptr;
}

std::int64_t ts_code_table_number(const ts_code_table* table, const char* name) {
    return table != nullptr ? ts_code_rows_number(table->rows, sizeof(ts_code_row), name) : 0;
}

const ts_code_row* ts_code_table_row(const ts_code_table* table, const char* name) {
    if (table == nullptr)
        return nullptr;
    return static_cast<const ts_code_row*>(ts_code_rows_row(table->rows, sizeof(ts_code_row), name));
}

const char* ts_code_rows_text(const void* rows, std::size_t rowSize, std::int64_t number) {
    if (!rowSizeUsable(rows, rowSize))
        return nullptr;
    // The closing row's number is never compared, so 0 finds no packet head, while 14 gives
    // "Enter" rather than "EnterTextPacket".
    for (auto* row = static_cast<const unsigned char*>(rows); textOf(row) != nullptr; row += rowSize)
        if (numberOf(row) == number)
            return textOf(row);
    return nullptr;
}

const void* ts_code_rows_row(const void* rows, std::size_t rowSize, const char* name) {
    if (!rowSizeUsable(rows, rowSize) || name == nullptr)
        return nullptr;
    // Every packet looks its head up here: the first letter rules out most
    // rows without a call.
    for (auto* row = static_cast<const unsigned char*>(rows); textOf(row) != nullptr; row += rowSize)
        if (textOf(row)[0] == name[0] && std::strcmp(textOf(row), name) == 0)
            return row;
    return nullptr;
}

std::int64_t ts_code_rows_number(const void* rows, std::size_t rowSize, const char* name) {
    auto* row = static_cast<const unsigned char*>(ts_code_rows_row(rows, rowSize, name));
    // A row that holds 0 and a missing name look alike here; ts_code_rows_row tells them apart.
    return row != nullptr ? numberOf(row) : 0;
}
