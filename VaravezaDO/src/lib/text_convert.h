// Conversions between C strings, UTF-8, code points, UTF-16 units and the
// escaped text that a line read returns.
#pragma once

#include <string>
#include <string_view>

#include "term_types.h"

namespace Term {

// UTF-8 bytes to code points. Any malformed lead byte, or a sequence cut
// short by the end of the text, makes the whole result empty.
cells_t utf8_decode(std::string_view bytes);

// Code points to UTF-8. Each cell is reduced to its low 24 bits first (which
// drops the screen's changed mark); a code point above 0x10FFFF makes the
// whole result empty.
std::string utf8_encode(const cells_t& cells);
std::string utf8_encode(const uint32_t* cells, size_t count);

// One code point per byte of a C string (null gives an empty result).
cells_t bytes_to_cells(const char* text);

// A prompt: UTF-8 when the bytes are valid UTF-8, otherwise one code point
// per byte.
cells_t prompt_to_cells(const char* text);

// One UTF-16 unit per element; code points above 0xFFFF become a pair.
std::vector<uint32_t> cells_to_utf16(const cells_t& cells);

// The text a line read hands back: printable ASCII and control bytes as they
// are, a backslash doubled, NUL and 0x80..0xFFFF as "\:XXXX" and anything above as
// "\|XXXXXX", so the link's escaped-text decoder gives back the line.
std::string escape_line(const cells_t& cells);

// 0-9 to '0'-'9', 10-15 to 'A'-'F', anything else to a blank.
char hex_digit(unsigned value);

// Columns a code point takes on a terminal: 2 for wide (East Asian wide,
// most emoji), otherwise 1.
int display_width(uint32_t code_point);

// Decodes one UTF-8 character at the start of `bytes`. Returns the number of
// bytes it takes, 0 when the bytes so far are a valid but unfinished
// sequence, or -1 when they are no valid UTF-8 character.
int utf8_next(std::string_view bytes, uint32_t& code_point);

}  // namespace Term
