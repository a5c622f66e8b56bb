// Escaped text: the 7-bit ASCII form in which the link library carries and
// shows text of any character set. Printable ASCII stands for itself, a
// backslash is doubled, other characters are written as
//   \ooo      for 0x00-0x1F and 0x7F-0xFF (three octal digits)
//   \:XXXX    for 0x0100-0xFFFF
//   \|XXXXXX  for 0x10000-0x10FFFF
// and the WithNewline writers write a chosen newline character as "\n".
// The readers also accept \" \' \? \a \b \f \n \r \t \v, \.XX, \xH..., \[name]
// and a backslash before a line end (a continuation).
//
// Nothing here allocates or keeps state.
#ifndef TS_ESCAPE_H
#define TS_ESCAPE_H

#include <cstddef>
#include <cstdint>

// --- writers ---------------------------------------------------------------
//
// For every source form there are three operations and a WithNewline twin of
// each (one more argument, the newline character):
//   TSEscapedSizeOfX(input, n)            -> escaped size of n characters
//   TSWriteEscapedX(input, n, &cur, end)  -> characters not written (0: all);
//                                            never writes part of an escape
//   TSEscapeX(input, n, &cur, end)        -> the writer; with a null end it
//                                            stores the size in the cursor
//                                            slot (as a number) and gives 0
// n counts characters. The UTF-32 writers store the cursor only when all n
// characters were written.
//
// Example: char buf[16]; char *cur = buf;
//          TSWriteEscapedByteString((const uint8_t *)"A\\", 2, &cur, buf + 16);
//          // buf holds A\\\\ (3 bytes), cur == buf + 3, result 0
#define TS_ESCAPE_WRITER_FAMILY(Name, InType)                                                        \
    int64_t TSEscapedSizeOf##Name(const InType *input, int64_t n);                                  \
    int64_t TSWriteEscaped##Name(const InType *input, int64_t n, char **cursor, char *end);         \
    int64_t TSEscape##Name(const InType *input, int64_t n, char **cursor, char *end);               \
    int64_t TSEscapedSizeOf##Name##WithNewline(const InType *input, int64_t n, uint32_t newline);   \
    int64_t TSWriteEscaped##Name##WithNewline(const InType *input, int64_t n, char **cursor, char *end, \
                                              uint32_t newline);                                     \
    int64_t TSEscape##Name##WithNewline(const InType *input, int64_t n, char **cursor, char *end,   \
                                        uint32_t newline);

TS_ESCAPE_WRITER_FAMILY(ByteString, uint8_t)
TS_ESCAPE_WRITER_FAMILY(UCS2String, uint16_t)
TS_ESCAPE_WRITER_FAMILY(BigEndianUCS2String, uint8_t)
TS_ESCAPE_WRITER_FAMILY(UTF8String, uint8_t)
TS_ESCAPE_WRITER_FAMILY(UTF16String, uint16_t)
TS_ESCAPE_WRITER_FAMILY(UTF32String, uint32_t)

#undef TS_ESCAPE_WRITER_FAMILY

// Writes the escape of one code point at *cursor (room for 8 bytes is the
// caller's) and moves it on; with a null slot only sizes it. Gives the size:
// 1, 2, 4, 6 or 8. Codes above 0xFFFF use "\|" and their low 24 bits.
int TSEscapeCodePoint(uint32_t code, char **cursor);

// Writes "\n" at *cursor when a slot is given; gives 2.
int TSWriteEscapedNewline(char **cursor);

// --- readers ---------------------------------------------------------------

// Decodes the next character at *cursor and moves past it. Gives the
// character (>= 0), -1 when none can be read (text ends inside an escape or
// before any character, or the escape is invalid: the cursor then stays), or
// -2 for a named character "\[...]" (consumed). Without an end the text is
// read up to its NUL, at most 10 bytes. With combinePairs, "\:D83D\:DE00"
// gives 0x1F600 and sets *combined; a high surrogate not followed by a "\:"
// escape of a low surrogate is given alone.
// Example: const char *p = "\\:00e9x"; TSNextEscapedChar(&p, nullptr) == 0xE9
int64_t TSDecodeEscapedChar(const char **cursor, const char *end, bool moreFollows, bool combinePairs,
                            int *combined);
int64_t TSNextEscapedChar(const char **cursor, const char *end);
int64_t TSPeekEscapedChar(const char *cursor, const char *end);
// Decodes at text + *offset; length -1 means no end. Stores the new offset.
int64_t TSNextEscapedCharAt(const char *text, int64_t *offset, int64_t length);

// Steps over up to n characters: gives n minus the characters passed, or -1
// (cursor not stored) for an invalid escape. An escape cut by the end stops
// the walk on its backslash. With n = -1 the complement of the result is the
// number of characters (0 for a text with an invalid escape). Without an end
// the whole NUL-terminated text is walked.
// Example: const char *p = "a\\:0041b"; ~TSSkipEscapedChars(&p, nullptr, -1) == 3
int64_t TSSkipEscapedChars(const char **cursor, const char *end, int64_t n);

struct TSTextView {
    const char *start;
    const char *end;
};
// start = text, end = its terminating NUL.
void TSMakeTextView(const char *text, TSTextView *view);

#endif
