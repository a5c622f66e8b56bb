#pragma once
// Words of a command line: splitting with quotes and escapes, and joining
// with the quoting that splitting (and a POSIX shell) reads back word for word.

#include <cstddef>

#include "tessaron.h"

// TSFindWords, public in tessaron.h, finds the words without copying them.
// Copies the inside of a text written as 'text' into destination (at least
// strlen(text) - 1 bytes) and gives 1; 0 when the text is not so enclosed.
int ts_strip_single_quotes(const char* text, char* destination);
