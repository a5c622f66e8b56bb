// Numeric type tokens and the built-in table of numeric formats: per known
// platform, the token that each of its number types travels as.
#ifndef TS_NUMERIC_FORMATS_H
#define TS_NUMERIC_FORMATS_H

#include <cstddef>
#include <cstdint>

// Native tokens of this machine (little-endian, IEEE).
enum : uint8_t {
    TSTokenByte = 161,
    TSTokenInt16 = 226,
    TSTokenInt32 = 228,
    TSTokenInt64 = 230,
    TSTokenReal32 = 244,
    TSTokenReal64 = 246,
    TSTokenReal128 = 248,
};

// Number types of the lookups.
enum : int {
    TSNumberTypeInt16 = 1,
    TSNumberTypeInt32 = 2,
    TSNumberTypeIntLong = 3,
    TSNumberTypeInt64 = 4,
    TSNumberTypeReal32 = 5,
    TSNumberTypeReal64 = 6,
    TSNumberTypeRealWidest = 7,
    TSNumberTypeIntPointer = 8,
    TSNumberTypeByte = 9,
    TSNumberTypeNone = 30,
};

// Width in bytes of a numeric type token; 0 for bytes that are no such token.
int TSNumericTokenWidth(unsigned token);
// Whether the token's bytes are in the opposite order to this machine's.
bool TSNumericTokenIsByteReversed(unsigned token);

// A row of the format table: a name and, for types 1, 2, 3, 4, 8, 5, 6, 7 in
// that order, a pair of tokens (column 1, column 2).
struct TSNumericFormatRow {
    const char *name;
    uint64_t tokens[16];

    // The number type whose token in the column equals `token`; token 161
    // gives 9; 30 when none matches, the row is null or the column is not 1
    // or 2. Example: typeOfToken(230, row24, 2) == 4.
    static int typeOfToken(uint64_t token, const TSNumericFormatRow *row, int column);
    // The token of a type in the column; type 9 gives 161; 0 otherwise.
    static uint64_t tokenOfType(int type, const TSNumericFormatRow *row, int column);
};

// 41 rows and a terminating row whose name is null.
extern const TSNumericFormatRow TSBuiltinNumericFormatTable[42];
inline constexpr int TSBuiltinNumericFormatRowCount = 41;
// Row 24: this machine.
inline constexpr int TSLocalNumericFormatRowIndex = 23;
const TSNumericFormatRow *TSLocalNumericFormatRow();

#endif
