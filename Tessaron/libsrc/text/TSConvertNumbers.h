// The number converter of a link environment: arrays of numbers between
// numeric type tokens, number texts to binary values and back, element
// widths, and the information request.
#ifndef TS_CONVERT_NUMBERS_H
#define TS_CONVERT_NUMBERS_H

#include <cstddef>
#include <cstdint>

#include "TSDecimalText.h"


// Longest number text and largest element count accepted.
inline constexpr int64_t TSMaxNumberTextLength = int64_t(1) << 20;
inline constexpr int64_t TSMaxNumberElements = int64_t(1) << 40;

// request: bits 0-7 the source kind, bits 8-15 the destination kind (a
// numeric type token, or a text kind '+', 'I', '*', 'R').
//  - request 0: `source` is a 128-bit capability set (two words) that is
//    filled; `dest`, when given, receives this machine's format-row name cut
//    to *count - 1 characters (the rest zero-filled).
//  - destination kind 0: gives the source kind's width.
//  - binary to binary: *count elements; on 7 *count is the number converted.
//  - text to binary: source NUL-terminated, *count its length; on a stop
//    *count is the characters consumed.
//  - binary to text: *count is the destination size; byte 0 of the
//    destination receives the offset of the text, *count its length.
// Results: 0, 2 (no number), 7 (does not fit), 8 (no memory), -1
// (unsupported pair). Example:
//   double d = 2.5; int32_t i; int64_t n = 1;
//   TSConvertNumbers(246 | 228 << 8, &i, &d, &n) == 0 && i == 2
int64_t TSConvertNumbers(uint64_t request, void *dest, const void *source, int64_t *count);

// A real text (C form or with a "*^" exponent) to a double: 0, 7, 2 or 8.
int ts_parse_real_text(double *out, const char *text, int64_t *count);
// "m*^e" (and "m`p*^e") to "mEe" in a new scratch text (ts_scratch_free it);
// null when out of memory.
char *ts_rewrite_real_exponent(const char *text, int64_t length);
// Compares the first three characters with a word, ignoring a-z case: 0 when
// equal, else the difference at the first unequal one.
int ts_compare_word3(const char *text, const char *word);
// Copies count elements between two tokens of one width, reversing bytes when
// the destination is byte-reversed: 1, or -1 for unequal widths.
int ts_copy_number_byte_order(unsigned sourceToken, const void *source, unsigned destToken, void *dest,
                              int64_t *count);
int ts_real64_to_byte(void *dest, const double *source, int64_t *count);
int ts_real64_to_int16(void *dest, const double *source, int64_t *count);
int ts_real64_to_int32(void *dest, const double *source, int64_t *count);
int ts_real64_to_int64(void *dest, const double *source, int64_t *count);

void *ts_scratch_alloc(size_t size);
void ts_scratch_free(void *block);
void *ts_scratch_realloc(void *block, size_t size);

#endif
