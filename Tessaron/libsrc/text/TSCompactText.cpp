/*
 * Walks compact text one character at a time and encodes 16-bit characters into it. A cursor is
 * set up by start, read with value and moved with advance; remaining tells whether a character is
 * current. The encoder writes single groups, and the string functions run it over an array, either
 * to add up the size or to fill a bounded buffer.
 */
#include "TSCompactText.h"

#include <cstring>

const uint8_t *TSCompactTextCursor::start(const uint8_t *text, TSCompactTextCursor *cursor) {
    cursor->position = text;
    cursor->groupStart = text;
    const uint8_t *p = text;
    while (*p >= 0x01 && *p <= 0xF7) ++p;
    // Text without prefix bytes gets kind 0, which lets advance skip readHeader for the rest of
    // the text. Otherwise reading restarts at the first byte, not at the byte that stopped the
    // scan.
    if (*p == 0) {
        cursor->unitKind = 0;
        cursor->remaining = p == text ? 0 : 1;
        return text;
    }
    readHeader(cursor);
    return cursor->position;
}

void TSCompactTextCursor::readHeader(TSCompactTextCursor *cursor) {
    cursor->groupStart = cursor->position;
    uint8_t b = *cursor->position;
    if (b == 0) {
        cursor->remaining = 0;
        return;
    }
    switch (b) {
    case 0xF8: ++cursor->position; cursor->unitKind = 1; break;
    case 0xF9:
    case 0xFA: ++cursor->position; cursor->unitKind = b; break;
    case 0xFB: ++cursor->position; cursor->unitKind = 2; break;
    // The position stays on the 0xFF byte, since no data follows it; value gives 0 for this kind
    // and advance steps over one byte.
    case 0xFF: cursor->unitKind = 0xFF; break;
    default: cursor->unitKind = 1; break;
    }
    cursor->remaining = 1;
}

uint32_t TSCompactTextCursor::value(const TSCompactTextCursor *cursor) {
    const uint8_t *p = cursor->position;
    switch (cursor->unitKind) {
    case 0:
    case 1:
    case 0xF9: return p[0];
    case 0xFA: return uint32_t(p[0]) << 8;
    // A zero high byte means the group was cut by the end of the text, so p[1] is not read.
    case 2: return p[0] ? (uint32_t(p[0]) << 8) | p[1] : 0;
    default: return 0;
    }
}

const uint8_t *TSCompactTextCursor::advance(TSCompactTextCursor *cursor) {
    if (cursor->remaining == 0) return cursor->position;
    const uint8_t *p = cursor->position;
    // A prefix followed by the terminating NUL ends the text there: the
    // cursor never steps over the NUL.
    if (cursor->unitKind != 0 && cursor->unitKind != 0xFF && p != cursor->groupStart && *p == 0) {
        cursor->remaining = 0;
        return p;
    }
    cursor->position = p + (cursor->unitKind == 2 ? 2 : 1);
    cursor->remaining = 0;
    if (cursor->unitKind == 0) {
        cursor->groupStart = cursor->position;
        cursor->remaining = *cursor->position ? 1 : 0;
        return cursor->position;
    }
    readHeader(cursor);
    return cursor->position;
}

int TSWriteCompactChar(uint16_t c, uint8_t **cursor) {
    uint8_t group[3];
    int size;
    if (c == 0) {
        group[0] = 0xFF;
        size = 1;
    } else if (c >= 0x100 && (c & 0xFF) == 0) {
        // A 0xFB group would put a NUL into the text here, so the low byte is left out: 0x4100
        // becomes FA 41.
        group[0] = 0xFA;
        group[1] = uint8_t(c >> 8);
        size = 2;
    } else if (c >= 0x100) {
        group[0] = 0xFB;
        group[1] = uint8_t(c >> 8);
        group[2] = uint8_t(c);
        size = 3;
    } else if (c >= 0xF8) {
        group[0] = 0xF8;
        group[1] = uint8_t(c);
        size = 2;
    } else {
        group[0] = uint8_t(c);
        size = 1;
    }
    if (cursor && *cursor) {
        std::memcpy(*cursor, group, size_t(size));
        *cursor += size;
    }
    return size;
}

namespace {

template <class Unit>
int64_t compactString(const Unit *units, int64_t n, uint8_t **cursor, uint8_t *end, int64_t widest) {
    if (!cursor) return n;
    if (!end) {
        int64_t total = 0;
        for (int64_t i = 0; i < n; ++i) total += TSWriteCompactChar(units[i], nullptr);
        *cursor = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(total));
        return 0;
    }
    uint8_t *cur = *cursor;
    int64_t i = 0;
    // While the widest possible group still fits, no sizing is needed. The second loop sizes each
    // group first, so with 2 bytes left 0x0041 is written and 0x0123, which needs 3, stops it.
    for (; i < n && end - cur >= widest; ++i) TSWriteCompactChar(units[i], &cur);
    for (; i < n; ++i) {
        if (end - cur < TSWriteCompactChar(units[i], nullptr)) break;
        TSWriteCompactChar(units[i], &cur);
    }
    *cursor = cur;
    return n - i;
}

}  // namespace

int64_t TSCompactByteString(const uint8_t *bytes, int64_t n, uint8_t **cursor, uint8_t *end) {
    // A byte is at most 0xFF and so takes at most 2 bytes, as in F8 FF.
    return compactString(bytes, n, cursor, end, 2);
}

int64_t TSCompactUCS2String(const uint16_t *units, int64_t n, uint8_t **cursor, uint8_t *end) {
    return compactString(units, n, cursor, end, 3);
}
