// The compact byte form: 16-bit text one byte per character below 0xF8, with
// a one-byte prefix for the rest. It is the payload of the legacy text tokens
// 'S', 'Y', 'R' and 'I' and of text tokens for peers that accept no letter.
//
//   0x01..0xF7      that character
//   0xF8 b          characters 0xF8..0xFF (0xF9 b is read the same way)
//   0xFA h          h * 256 (low byte 0)
//   0xFB h l        h * 256 + l
//   0xFC..0xFE      read as themselves
//   0xFF            the character 0
//   0x00            end of the text
// Characters above 0xFFFF have no compact form.
#ifndef TS_COMPACT_TEXT_H
#define TS_COMPACT_TEXT_H

#include <cstdint>

// A reading position in NUL-terminated compact text. A 0xFB group may hold a
// NUL as its low byte, so text that can end in a cut group is followed by two
// NUL bytes.
struct TSCompactTextCursor {
    const uint8_t *position;    // the current group's data (after its prefix)
    int32_t unitKind;           // 0 plain rest, 1 plain byte, 2 0xFB group, 0xF9, 0xFA, 0xFF
    uint32_t remaining;         // 1 while a character is current, 0 at the end
    const uint8_t *groupStart;  // the current group's prefix

    // Starts at the text; gives the position.
    static const uint8_t *start(const uint8_t *text, TSCompactTextCursor *cursor);
    static void readHeader(TSCompactTextCursor *cursor);
    static uint32_t value(const TSCompactTextCursor *cursor);
    static const uint8_t *advance(TSCompactTextCursor *cursor);
};

// Writes the group of one 16-bit character at *cursor and moves it on; with
// a null slot only sizes it. Gives 1 to 3. Example: 0x0123 -> FB 01 23.
int TSWriteCompactChar(uint16_t character, uint8_t **cursor);

// With an end: writes the groups of n characters while each whole group fits
// and gives the number not written. Without: stores the total size in the
// cursor slot (as a number) and gives 0.
int64_t TSCompactByteString(const uint8_t *bytes, int64_t n, uint8_t **cursor, uint8_t *end);
int64_t TSCompactUCS2String(const uint16_t *units, int64_t n, uint8_t **cursor, uint8_t *end);

#endif
