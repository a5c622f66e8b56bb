#pragma once
// Small text helpers of the legacy TCP device (plain C, fixed-size fields).
// Some are shared with other plain-C devices: the pipes launcher checks its
// descriptor list with ts_all_decimal_strings.

#include <cstddef>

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

// Copies the text with its NUL into a field of `capacity` bytes: 1, or 0
// when it does not fit (or an argument is missing); then the field holds ""
// (when it has room for that), so no caller ever works on a cut text.
int ts_copy_text(char* field, std::size_t capacity, const char* text);

// The first occurrence of `needle` in `text`, or null (also for null
// arguments). An empty needle is found at the start.
const char* ts_find_text(const char* text, const char* needle);

// A legacy TCP link name: name + "@" + location (the location only when it
// is not empty) is split at its last "@" into the port part before it and
// the host part after it; without "@" the whole text is the port and the
// host is "". Both parts go into fixed fields. Results: 0, 42 when the
// joined text is longer than 132 characters or the port part does not fit,
// 43 when the host part does not fit.
// Example: ts_tcp_split_link_name("5000", "example.org", port, 16, host, 101)
//          gives port "5000" and host "example.org".
int ts_tcp_split_link_name(const char* name, const char* location, char* port, std::size_t portCapacity,
                           char* host, std::size_t hostCapacity);

}
