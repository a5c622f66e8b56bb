#pragma once
// Small text helpers of the legacy TCP device that other plain-C devices
// share (the pipes launcher checks its descriptor list with them).

extern "C" {

// 1 when every one of the n texts is a non-empty run of decimal digits,
// 0 as soon as one holds anything else, and `fallback` when a text is
// missing or empty (the caller decides what an absent value means).
int ts_all_decimal_strings(int n, const char* const* texts, int fallback);

}
