#pragma once
// Words of a command line: splitting with quotes and escapes, and joining
// with the quoting that splitting (and a POSIX shell) reads back word for word.

#include <cstddef>

// Start pointers and lengths of the words as they stand in the text (quotes
// not removed); words beyond capacity are only counted. Gives the count.
long TSFindWords(const char* text, const char* separators, const char** starts, long* lengths,
                 long capacity);

// Copies the inside of a text written as 'text' into destination (at least
// strlen(text) - 1 bytes) and gives 1; 0 when the text is not so enclosed.
int ts_strip_single_quotes(const char* text, char* destination);
