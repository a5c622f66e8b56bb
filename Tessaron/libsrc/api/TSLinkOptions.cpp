/*
 * Reads options from an argument vector by matching each argument, ignoring case, against rows
 * that say what kind of value follows and where it goes. The parser walks the vector once and
 * remembers which option is waiting for a value. Flag values go through helpers that split them
 * into keywords and numbers and fold these into one 64-bit word. The link reader copies the fixed
 * table, binds the rows to its own results, runs the parser and then settles protocol and mode.
 */
#include "TSLinkOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "TSCommandLineWords.h"

const TSOptionValue TSLinkModeTable[8] = {
    {"Loopback", 0, kTSModeLoopback}, {"Launch", 0, kTSModeLaunch},
    {"ParentConnect", 0, kTSModeParentConnect}, {"Listen", 0, kTSModeListen},
    {"Connect", 0, kTSModeConnect}, {"Read", 0, kTSModeRead},
    {"Write", 0, kTSModeWrite}, {"Server", 0, kTSModeServer},
};

// The mask names the bits a keyword clears and the value those it then sets, so keywords sharing a
// mask replace one another. TSLocallyVisible on a word of 0x2 gives (0x2 & ~0x3) | 0x1 = 0x1.
const TSOptionValue TSLinkKeywordTable[16] = {
    {"TSNetworkVisible", 0x3, 0x0},
    {"TSLocallyVisible", 0x3, 0x1},
    {"TSInternetVisible", 0x3, 0x2},
    {"TSBrowse", 0x10, 0x0},
    {"TSDontBrowse", 0x10, 0x10},
    {"TSNonBlocking", 0x20, 0x0},
    {"TSBlocking", 0x20, 0x20},
    {"TSInteract", 0x100, 0x0},
    {"TSDontInteract", 0x100, 0x100},
    {"TSForceYield", 0x200, 0x200},
    {"TSUseIPV6", 0x10000, 0x10000},
    {"TSUseIPV4", 0x20000, 0x20000},
    {"TSUseNewTCPIPConnection", 0x100000, 0x100000},
    {"TSUseOldTCPIPConnection", 0x200000, 0x200000},
    {"TSUseUUIDTCPIPConnection", 0x4, 0x4},
    {"TSUseAnyNetworkAddress", 0x8, 0x8},
};

// ts_read_link_options binds targets by row index, so a row moved or inserted here must be matched
// there. -linkoptions has result 0: given alone, it leaves the parser's result at 0.
const TSOptionRow TSLinkOptionTable[kTSLinkOptionCount] = {
    {"-tessaron", kTSOptionSwitch, 1, nullptr, 0, nullptr},
    {"-linkname", kTSOptionText, 1, nullptr, 0, nullptr},
    {"-linkprotocol", kTSOptionText, 1, nullptr, 0, nullptr},
    {"-linkmode", kTSOptionEnum, 1, TSLinkModeTable, 8, nullptr},
    {"-linkhost", kTSOptionText, 1, nullptr, 0, nullptr},
    {"-linkoptions", kTSOptionFlags, 0, TSLinkKeywordTable, 16, nullptr},
    {"-linklaunch", kTSOptionSwitch, 1, nullptr, 0, nullptr},
    {"-linkcreate", kTSOptionSwitch, 1, nullptr, 0, nullptr},
    {"-linkconnect", kTSOptionSwitch, 1, nullptr, 0, nullptr},
    {"-linkauthentication", kTSOptionText, 1, nullptr, 0, nullptr},
    {"-linkdevice", kTSOptionText, 1, nullptr, 0, nullptr},
};

// Argument 70 is bit 6 of word 1; numbers outside 0 to 127 are ignored.
void TSBitSetAdd(TSConsumedSet* set, long n) {
    if (set != nullptr && n >= 0 && n < 128)
        set->words[n / 64] |= std::uint64_t(1) << (n % 64);
}

void TSBitSetRemove(TSConsumedSet* set, long n) {
    if (set != nullptr && n >= 0 && n < 128)
        set->words[n / 64] &= ~(std::uint64_t(1) << (n % 64));
}

bool TSBitSetHas(const TSConsumedSet* set, long n) {
    return set != nullptr && n >= 0 && n < 128 && (set->words[n / 64] >> (n % 64) & 1) != 0;
}

namespace {

constexpr int kMaxKeywordWords = 32;

// Digits of one base, the whole text, without overflow.
bool parseDigits(const char* text, int base, std::uint64_t* out) {
    if (*text == '\0')
        return false;
    std::uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        int digit;
        char c = *text;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Tests before multiplying, since the product could wrap. In decimal, 1844674407370955161
        // may still be followed by 5, which gives UINT64_MAX, but not by 6. The first test rejects
        // letters in decimal and a 2 in binary.
        if (digit >= base || value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / base)
            return false;
        value = value * base + static_cast<std::uint64_t>(digit);
    }
    *out = value;
    return true;
}

// The base of a number word from its prefix ("0x", "0b", or decimal) and
// where its digits begin.
int numberBase(const char* text, const char** digits) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        *digits = text + 2;
        return 16;
    }
    if (text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        *digits = text + 2;
        return 2;
    }
    *digits = text;
    return 10;
}

// "N", "N|M" in decimal, "0x.." or "0b.." (the mask may repeat the prefix).
bool parseNumberWord(char* word, std::uint64_t* number, std::uint64_t* mask) {
    // Cuts the word in place at the bar, so it must be writable. The mask is read in the number's
    // base: "0x10|20" and "0x10|0x20" both give mask 0x20, while "10|0x3" fails. An empty side
    // fails too.
    char* bar = std::strchr(word, '|');
    if (bar != nullptr)
        *bar = '\0';
    const char* digits;
    int base = numberBase(word, &digits);
    if (!parseDigits(digits, base, number))
        return false;
    *mask = 0;
    if (bar == nullptr)
        return true;
    const char* maskDigits = bar + 1;
    const char* prefixed;
    if (base != 10 && numberBase(maskDigits, &prefixed) == base)
        maskDigits = prefixed;
    return parseDigits(maskDigits, base, mask);
}

const TSOptionValue* findKeyword(const TSOptionRow& row, const char* word) {
    // A word starting with "DV" in either case is compared only from its third character, so
    // "dvBlocking" finds TSBlocking.
    const bool dv = (word[0] == 'D' || word[0] == 'd') && (word[1] == 'V' || word[1] == 'v');
    for (int i = 0; i < row.valueCount; ++i) {
        const char* name = row.values[i].name;
        if (dv ? (std::strlen(name) >= 2 && strcasecmp(word + 2, name + 2) == 0)
               : strcasecmp(word, name) == 0)
            return &row.values[i];
    }
    return nullptr;
}

// Applies a keyword-flags value to *flags; false (flags untouched) when any
// word is not understood.
bool applyFlags(const TSOptionRow& row, const char* argument, std::uint64_t* flags) {
    std::size_t length = std::strlen(argument);
    // Words are ended in place below, so the work is done on a copy and the caller's argument
    // stays whole.
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, argument, length + 1);
    const char* starts[kMaxKeywordWords + 1];
    long lengths[kMaxKeywordWords + 1];
    long count = TSFindWords(copy, ", \t", starts, lengths, kMaxKeywordWords + 1);
    // The arrays have one slot beyond the limit so that a 33rd word is noticed and the whole value
    // refused, not cut short.
    bool ok = count <= kMaxKeywordWords;
    std::uint64_t word = *flags;
    for (long i = 0; ok && i < count; ++i) {
        char* item = const_cast<char*>(starts[i]);
        item[lengths[i]] = '\0';
        if (const TSOptionValue* keyword = findKeyword(row, item)) {
            word = (word & ~keyword->mask) | keyword->value;
            continue;
        }
        std::uint64_t number, mask;
        // The mask picks the earlier bits that survive. With 0x21 so far, "0x100|0x1" gives 0x101,
        // while a plain "0x100" drops everything before it. Words apply from left to right, so
        // their order matters.
        if (parseNumberWord(item, &number, &mask))
            word = number | (word & mask);
        else
            ok = false;
    }
    std::free(copy);
    if (ok)
        *flags = word;
    return ok;
}

int findOption(const TSOptionRow* rows, int rowCount, const char* argument) {
    for (int i = 0; i < rowCount; ++i)
        if (strcasecmp(argument, rows[i].name) == 0)
            return i;
    return -1;
}

}  // namespace

int ts_parse_options(long count, char** argv, TSOptionRow* rows, int rowCount, long* passCount,
                     TSConsumedSet* consumed) {
    if (argv == nullptr || rows == nullptr)
        return 0;
    int result = 0;
    int waiting = -1;
    bool flagsValueTaken = false;
    // Compacts argv in place from the caller's starting count, which is not reset here. Starting
    // from 0, the write position cannot pass the read position, so no unread argument is
    // overwritten.
    auto passThrough = [&](long i) {
        if (passCount != nullptr && *passCount >= 0)
            argv[(*passCount)++] = argv[i];
    };
    for (long i = 0; i < count && argv[i] != nullptr; ++i) {
        const char* argument = argv[i];
        // Option names are tested before a waiting value, so in "-linkname -linkmode" the second
        // word starts a new option and the name stays unset.
        int option = findOption(rows, rowCount, argument);
        if (option >= 0) {
            TSBitSetAdd(consumed, i);
            TSOptionRow& row = rows[option];
            if (row.kind == kTSOptionSwitch) {
                // Counts occurrences, so the target must start at a known value.
                if (row.target != nullptr)
                    ++*static_cast<int*>(row.target);
                if (row.result != 0)
                    result = row.result;
                waiting = -1;
            } else {
                // The row's result is not applied yet: an option whose value never comes is marked
                // consumed but adds nothing to the result.
                waiting = option;
                flagsValueTaken = false;
            }
            continue;
        }
        if (waiting < 0) {
            passThrough(i);
            continue;
        }
        TSOptionRow& row = rows[waiting];
        TSBitSetAdd(consumed, i);
        bool taken = true;
        switch (row.kind) {
        case kTSOptionText:
            if (row.target != nullptr)
                *static_cast<const char**>(row.target) = argument;
            waiting = -1;
            break;
        case kTSOptionEnum: {
            // An unknown mode name is handed back as an ordinary argument, and the option stops
            // waiting.
            taken = false;
            for (int v = 0; v < row.valueCount; ++v) {
                if (strcasecmp(argument, row.values[v].name) == 0) {
                    if (row.target != nullptr)
                        *static_cast<std::uint64_t*>(row.target) = row.values[v].value;
                    taken = true;
                    break;
                }
            }
            waiting = -1;
            break;
        }
        // `waiting` stays set after a success, so several arguments can follow: "-linkoptions
        // TSBlocking TSDontBrowse" gives 0x20, then 0x30. Without a target the scratch word still
        // lets the value be checked.
        case kTSOptionFlags: {
            std::uint64_t scratch = 0;
            auto* target = row.target != nullptr ? static_cast<std::uint64_t*>(row.target) : &scratch;
            taken = applyFlags(row, argument, target);
            if (taken)
                flagsValueTaken = true;
            else
                waiting = -1;  // a value that fails ends the option's values
            break;
        }
        default:
            waiting = -1;
            break;
        }
        if (!taken) {
            // The argument was marked before its value was tried, so the mark is withdrawn.
            TSBitSetRemove(consumed, i);
            passThrough(i);
            continue;
        }
        if (row.result != 0)
            result = row.result;
    }
    (void)flagsValueTaken;
    return result;
}

int ts_parse_options_simple(long count, char** argv, TSOptionRow* rows, int rowCount) {
    TSConsumedSet local;
    return ts_parse_options(count, argv, rows, rowCount, nullptr, &local);
}

int ts_read_link_options(long count, char** argv, TSLinkOptionValues* values,
                         TSConsumedSet* consumed) {
    TSLinkOptionValues& out = *values;
    // Resets every field first, so options not given keep their defaults. Texts taken later point
    // into argv and last only as long as it does.
    out = TSLinkOptionValues{};
    int launch = 0, create = 0, connect = 0;
    TSOptionRow rows[kTSLinkOptionCount];
    // The shared table stays without targets; only this local copy is bound. Row 0 gets none,
    // since -tessaron matters only through its result.
    std::memcpy(rows, TSLinkOptionTable, sizeof rows);
    rows[1].target = &out.name;
    rows[2].target = &out.protocol;
    rows[3].target = &out.mode;
    rows[4].target = &out.host;
    rows[5].target = &out.optionWord;
    rows[6].target = &launch;
    rows[7].target = &create;
    rows[8].target = &connect;
    rows[9].target = &out.authentication;
    rows[10].target = &out.device;
    int result = ts_parse_options(count, argv, rows, kTSLinkOptionCount, nullptr, consumed);
    // The rows for the protocol and the three mode switches all have result 1, so 0 means none of
    // them was taken and there is nothing to settle.
    if (result != 0) {
        if (strncasecmp(out.protocol, "debug:", 6) == 0)
            out.protocol += 6;
        // Decided after the parse, so position does not matter: "-linkcreate -linkmode Connect"
        // still ends as kTSModeListen.
        if (launch != 0)
            out.mode = kTSModeLaunch;
        else if (create != 0)
            out.mode = kTSModeListen;
        else if (connect != 0)
            out.mode = kTSModeConnect;
    }
    return result;
}
