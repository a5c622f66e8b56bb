// Kind bytes of the expression token stream and the small facts about them
// that the reader and the writer share.
#ifndef TS_TOKEN_KIND_H
#define TS_TOKEN_KIND_H

#include <cstdint>

enum TSTokenKind : uint8_t {
    TSTokenFunction = 'F',
    TSTokenArray = 'A',
    TSTokenString = '"',
    TSTokenSymbol = '#',
    TSTokenInteger = '+',
    TSTokenReal = '*',
    TSTokenCodedSymbol = 'O',
    TSTokenCodedString = 'Q',
    TSTokenArrayBody = 'D',
    TSTokenRun = 'P',
    TSTokenOldInteger = 'I',
    TSTokenOldReal = 'R',
    TSTokenOldString = 'S',
    TSTokenOldSymbol = 'Y',
    TSTokenEnd = ']',
    TSTokenShapeEnd = '.',
};

// Counts, lengths and dimension products read from a peer stay below this.
inline constexpr int64_t TSTokenCountLimit = int64_t(1) << 31;

// Link error numbers the token layer reports.
enum : int {
    TSTokenOK = 0,
    TSErrorConnectionLost = 1,
    TSErrorInconsistentData = 2,
    TSErrorGetSequence = 3,
    TSErrorPutSequence = 5,
    TSErrorPutOverflow = 6,
    TSErrorNumberOverflow = 7,
    TSErrorNoMemory = 8,
    TSErrorNothingWaiting = 16,
    TSErrorEndOfPacket = 21,
    TSErrorUnexpectedEnd = 24,
    TSErrorAborted = 25,
    TSErrorPutEncoding = 48,
    TSErrorGetEncoding = 49,
    TSErrorUnknownCode = 53,
    TSErrorClosedLink = 999,
};

inline bool TSIsBinaryKind(unsigned k) { return (k & 0x80) != 0; }
inline bool TSIsTextKind(unsigned k) {
    return k == '"' || k == '#' || k == '+' || k == '*' || k == 'S' || k == 'Y' || k == 'R' || k == 'I' ||
           (k >= 0x30 && k <= 0x3F) || k == '.';
}
inline bool TSIsCountedKind(unsigned k) { return k == 'F' || k == 'A' || k == 'O' || k == 'Q'; }

// Payload width of a binary kind without asking a converter; -1 for the
// platform-dependent kinds ((k & 0x60) == 0x40), which the converter sizes.
inline int TSBinaryKindWidth(unsigned k) {
    if ((k & 0x60) == 0x40) return -1;
    if (k & 0x08) return (k & 0x10) ? 16 : 0;
    return 1 << ((k >> 1) & 3);
}

// The kind callers see for a raw kind; 0 for kind byte 0 (error 999), and
// 0x100 for a byte outside the table (error 2).
inline unsigned TSNormalKindOf(unsigned k) {
    if (k == 0) return 0;
    if (k & 0x80) return (k & 0x10) ? '*' : '+';
    switch (k) {
    case 'F': case 'A': return 'F';
    case '"': case 'Q': case 'S': return '"';
    case '#': case 'O': case 'Y': return '#';
    case '+': case 'I': return '+';
    case '*': case 'R': return '*';
    case '.': return '.';
    default: return (k >= 0x30 && k <= 0x3F) ? k : 0x100;
    }
}

#endif
