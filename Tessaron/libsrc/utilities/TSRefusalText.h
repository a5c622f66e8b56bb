#pragma once
// The pieces every refusal line of the library is made of, written once:
// a number, a mode, whose an object is and whose it should be, and the
// once-per-process printing of a line on standard error.

#include <sys/types.h>

#include <cstdint>

#include "TSString.h"

// "1000".
TSString TSDecimal(std::uint64_t value);

// The permission bits as four octal digits: "0755", "1777".
TSString TSModeText(mode_t mode);

// "it belongs to user 65534, not to user 1000". With `rootToo` (a folder
// root may own as well) and a user other than root: "... not to root or
// user 1000".
TSString TSNotOwnersReason(uid_t found, uid_t expected, bool rootToo = false);

// Writes `line` and a newline to standard error, unless this process wrote
// the same line lately: a program that makes many links, or sets up many
// environments, is not flooded with one failure. What it remembers is
// bounded (the latest lines), so a long-lived program that keeps meeting
// new failures does not grow for it.
void TSReportLineOnce(const TSString& line);
