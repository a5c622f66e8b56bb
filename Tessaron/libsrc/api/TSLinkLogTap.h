#pragma once
// The read side of a link log. Every byte the logged link reads from its
// device is written again, unchanged, on a local link (the feed); the log
// thread reads the feed's other end (the view), which decodes as the logged
// link does. The application's own input is never touched, so it still gets
// every byte.
//
// Example (the link log's start and stop):
//   TSLinkLogTap* tap = ts_log_tap_attach(logged, feed, view, control);   // null: failed
//   ...
//   ts_log_tap_close(tap);            // the log thread ended: write no more
//   ts_log_tap_detach(logged, tap);   // removes and frees it

#include "tessaron.h"

struct TSLinkLogTap;

// Makes `view` decode as `logged` does (its reader, dictionaries) and taps
// the input of `logged` (any handle of its connection) into `feed`. When the
// connection ends, "End" is put on `wake` (the log thread's control link).
TSLinkLogTap* ts_log_tap_attach(TSLINK logged, TSLINK feed, TSLINK view, TSLINK wake);
// 0 while the connection lasts, then 11 (the peer closed it) or 1 (lost).
int ts_log_tap_end_code(const TSLinkLogTap* tap);
// Later input is no longer copied (the reading thread is gone).
void ts_log_tap_close(TSLinkLogTap* tap);
// Removes the tap from the connection under its lock and frees it; null-safe.
void ts_log_tap_detach(TSLINK logged, TSLinkLogTap* tap);
