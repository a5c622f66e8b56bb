// Byte input of the token reader through the stream cursor: bytes come from
// the cursor's lent view when it holds some, through the frames otherwise.
#ifndef TS_TOKEN_INPUT_H
#define TS_TOKEN_INPUT_H

#include <cstring>

#include "TSStreamCursor.h"
#include "TSTokenStream.h"

namespace tstoken {

// The next byte, or -1 with the input's error.
inline int takeInput(device_kebab *s, TSStreamCursor *c, int *error) {
    if (c->view && c->view < c->viewEnd) return *c->view++;
    int b = TSStreamCursor::readByte(c);
    if (b < 0) *error = inputError(s, c);
    return b;
}

inline int peekInput(device_kebab *, TSStreamCursor *c) {
    if (c->view && c->view < c->viewEnd) return *c->view;
    return TSStreamCursor::peekByte(c);
}

// Puts back the byte just taken.
inline void ungetInput(TSStreamCursor *c, uint8_t byte) {
    TSStreamCursor::giveBackView(c);
    if (c->current) TSChunkBuffer::ungetByte(c->current, byte);
}

// Copies (or, without `out`, passes over) up to n bytes; gives the count,
// fewer when the input ends (its error in *error).
inline int64_t moveInput(device_kebab *s, TSStreamCursor *c, uint8_t *out, int64_t n, int *error) {
    int64_t done = 0;
    while (done < n) {
        if (c->view && c->view < c->viewEnd) {
            int64_t here = c->viewEnd - c->view;
            int64_t take = n - done < here ? n - done : here;
            if (out) std::memcpy(out + done, c->view, size_t(take));
            c->view += take;
            done += take;
            continue;
        }
        int b = TSStreamCursor::readByte(c);
        if (b < 0) {
            *error = inputError(s, c);
            break;
        }
        if (out) out[done] = uint8_t(b);
        ++done;
    }
    return done;
}

}  // namespace tstoken

#endif
