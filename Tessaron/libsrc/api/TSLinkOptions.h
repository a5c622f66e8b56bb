#pragma once
// The vocabulary of link options and the table-driven parser that reads it
// from an argument vector. The tables are fixed; a parse binds its targets in
// a copy of the rows, so parses on several threads never share state.

#include <cstdint>

enum TSOptionKind : int { kTSOptionSwitch = 0, kTSOptionText = 1, kTSOptionFlags = 2, kTSOptionEnum = 3 };

struct TSOptionValue {
    const char* name;
    std::uint64_t mask;
    std::uint64_t value;
};

struct TSOptionRow {
    const char* name;
    int kind;
    int result;
    const TSOptionValue* values;  // modes or keywords; null for none
    int valueCount;
    void* target;  // int* (switch), const char** (text), uint64_t* (flags, enumerated)
};

// Bit i set for argument i (only the first 128 arguments are recorded).
struct TSConsumedSet {
    std::uint64_t words[2] = {0, 0};
};
void TSBitSetAdd(TSConsumedSet* set, long n);
void TSBitSetRemove(TSConsumedSet* set, long n);
bool TSBitSetHas(const TSConsumedSet* set, long n);

enum TSLinkMode : std::uint64_t {
    kTSModeLoopback = 0x01,
    kTSModeListen = 0x02,
    kTSModeConnect = 0x04,
    kTSModeLaunch = 0x08,
    kTSModeParentConnect = 0x10,
    kTSModeRead = 0x20,
    kTSModeWrite = 0x40,
    kTSModeServer = 0x80,
};
constexpr std::uint64_t kTSDontInteract = 0x100;

extern const TSOptionValue TSLinkModeTable[8];
extern const TSOptionValue TSLinkKeywordTable[16];
constexpr int kTSLinkOptionCount = 11;
// The link options without targets, in their fixed order.
extern const TSOptionRow TSLinkOptionTable[kTSLinkOptionCount];

// Parses argv[0 .. count) (stopping at a null entry) against rows; gives the
// result value of the last option taken with a non-zero one, 0 when none.
// With passCount not null and not negative, arguments that are neither
// options nor taken values move to the front of argv and are counted.
int ts_parse_options(long count, char** argv, TSOptionRow* rows, int rowCount, long* passCount,
                     TSConsumedSet* consumed);
int ts_parse_options_simple(long count, char** argv, TSOptionRow* rows, int rowCount);

struct TSLinkOptionValues {
    const char* protocol = "";
    const char* name = "";
    const char* host = "";
    const char* authentication = "";
    const char* device = "";
    std::uint64_t mode = 0;
    std::uint64_t optionWord = 0;
};

// Reads the link options of argv; the parser's result. A protocol starting
// with "debug:" loses it; -linklaunch, -linkcreate and -linkconnect (in that
// precedence) choose the mode over -linkmode.
int ts_read_link_options(long count, char** argv, TSLinkOptionValues* values,
                         TSConsumedSet* consumed);
