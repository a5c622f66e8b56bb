#pragma once
// Small text helpers of the legacy TCP device (plain C, fixed-size fields).
// The decimal helpers it shares with other worlds are in TSDecimalText.h.

#include <cstddef>

#include "TSDecimalText.h"

extern "C" {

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
