#pragma once
// Small decimal-text helpers every floor of the library may use: the number
// converter reads integers with them, and the worlds check and read the
// numbers in their names and descriptor lists.

#include <cstdint>

// Results of a number conversion (the decimal parse gives the first three).
enum : int {
    TSConvertOK = 0,
    TSConvertNotANumber = 2,
    TSConvertOverflow = 7,
    TSConvertNoMemory = 8,
    TSConvertUnsupported = -1,
};

// Decimal integer text: blanks, an optional sign, digits. With a range test
// (highest != 0) the digit that would leave [lowest, highest] stops the parse
// with status 7; without one, digits beyond the 64-bit range do. Status 2
// when no digit was read. *count: in the text's length, out the characters
// consumed when the parse stops early.
int64_t ts_parse_decimal_integer(const char *text, int64_t *count, int64_t lowest, int64_t highest, int *status);

extern "C" {

// 1 when every one of the n texts is a non-empty run of decimal digits,
// 0 as soon as one holds anything else, and `fallback` when a text is
// missing or empty (the caller decides what an absent value means).
int ts_all_decimal_strings(int n, const char* const* texts, int fallback);

// Skips blanks and the control characters 9-13, takes an optional sign and
// the decimal digits after it. *stop (when given) receives where the parse
// ended: after the last digit, or at `text` when no digit was read. Values
// past the range of long are clamped to LONG_MIN / LONG_MAX (all digits are
// still consumed). A null text gives 0.
// Example: ts_parse_int("  -12x", &end) == -12 and *end == 'x'.
long ts_parse_int(const char* text, const char** stop);

// The same number, or 0 when no digit follows the optional sign.
long ts_parse_decimal(const char* text);

}
