// Drives the text codec the way the token layer does: a writer fills a wire
// window of a given size and takes the caller's text in given pieces; a
// reader gets the token through a wire window of a given size and delivers
// into a caller buffer that starts at one unit and grows only when a single
// character does not fit.
#ifndef TS_TEXT_CODEC_DRIVER_H
#define TS_TEXT_CODEC_DRIVER_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TSTextCodec.h"

namespace codectest {

inline TSTextEncodingSet setOf(const char *letters) {
    TSTextEncodingSet set{{0, 0}};
    for (const char *l = letters; *l; ++l) set.words[0] |= uint64_t(1) << (*l - '@');
    return set;
}

inline TSTextCodec *newCodec() { return TSTextCodecCreate(malloc, free, nullptr, nullptr, nullptr, nullptr); }

struct Written {
    int result = 0;
    std::string bytes;  // the token, newline included when complete
};

// Writes `text` (user kind `kind`, `chars` characters; -1 lets the codec count
// escaped text) for a peer accepting `letters`. `cuts` split the text into
// pieces given one after another.
inline Written writeText(TSTextCodec *codec, uint8_t kind, const char *letters, uint64_t tokenKind,
                         const std::string &text, int64_t chars, size_t window, std::vector<size_t> cuts = {},
                         bool kind2ToEscaped = true) {
    Written out;
    TSTextCodecContext c{};
    TSTextEncodingSet set = setOf(letters);
    TSTextCodecInterface(codec, TSTextCodecInit, &c, nullptr, &set);
    c.state = TSTextStateOpenWrite;
    c.tokenKind = tokenKind;
    c.charsLeft = chars;
    c.userKind = kind;
    c.separator = '~';
    c.kind2ToEscaped = kind2ToEscaped;
    std::vector<uint8_t> src(text.begin(), text.end());
    cuts.push_back(src.size());
    size_t piece = 0, from = 0;
    uint8_t *base = src.data();
    uint8_t *uc = base, *ue = base + std::min(cuts[0], src.size());
    std::vector<uint8_t> wire(window);
    for (int guard = 0; guard < 1000000; ++guard) {
        uint8_t *wc = wire.data();
        int r = c.resume(&c, &uc, ue, &wc, wire.data() + window);
        out.bytes.append(reinterpret_cast<char *>(wire.data()), size_t(wc - wire.data()));
        if (r == TSTextComplete) {
            out.bytes.push_back('\n');
            out.result = r;
            break;
        }
        if (r == TSTextWireBoundary) {
            if (wc == wire.data()) {
                out.result = -103;  // no room was used: the codec makes no progress
                break;
            }
            continue;
        }
        if (r == TSTextUserBoundary) {
            if (uc == ue && piece + 1 < cuts.size()) {
                from = cuts[piece++];
                uc = base + from;
                ue = base + std::max(from, std::min(cuts[piece], src.size()));
                continue;
            }
            if (uc != ue) continue;
            out.result = -100;  // the codec waits for text that never comes
            break;
        }
        out.result = r;
        break;
    }
    TSTextCodecInterface(codec, TSTextCodecRelease, &c, nullptr, nullptr);
    return out;
}

// Splits of a text into pieces of one byte each.
inline std::vector<size_t> everyByte(size_t n) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; ++i) cuts.push_back(i);
    return cuts;
}

struct Read {
    int result = 0;          // 1, or the first failure
    std::string bytes;       // what was delivered
    int64_t convertedLength = -1;
    size_t end = 0;          // offset just past the payload, where the codec left the wire
    uint8_t chosenKind = 0;
};

// Header of a text token: kind byte and payload length. Gives the payload's
// offset, or 0 when the length is malformed.
inline size_t payloadStart(const std::string &t, int64_t &length) {
    length = 0;
    if (t.size() < 2) return 0;
    uint8_t b = uint8_t(t[1]);
    if (b & 0x40) {
        length = b & 0x3F;
        return 2;
    }
    size_t i = 1;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i < 15) length = length * 10 + (t[i++] - '0');
    if (i == 1 || i >= t.size() || t[i] != ' ') return 0;
    return i + 1;
}

// Reads the text token at the start of `t` (kind, length, payload, and then
// whatever follows), accepting `kinds`.
inline Read readText(TSTextCodec *codec, const std::string &t, uint8_t kinds, uint8_t substitute, size_t window,
                     size_t userUnit) {
    Read out;
    int64_t length;
    size_t start = payloadStart(t, length);
    if (!start) {
        out.result = -200;
        return out;
    }
    TSTextCodecContext c{};
    TSTextCodecInterface(codec, TSTextCodecInit, &c, nullptr, nullptr);
    c.state = TSTextStateBetween;
    c.tokenKind = uint8_t(t[0]);
    c.payloadLeft = length;
    c.userKind = kinds;
    c.substitute = substitute;
    std::vector<uint8_t> wire(t.begin(), t.end());
    size_t pos = start;
    size_t room = userUnit;
    int failure = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        std::vector<uint8_t> user(room);
        uint8_t *uc = user.data(), *wc = wire.data() + pos;
        uint8_t *we = wire.data() + std::min(wire.size(), pos + window);
        uint8_t *wcBefore = wc;
        int r = c.resume(&c, &uc, user.data() + room, &wc, we);
        out.bytes.append(reinterpret_cast<char *>(user.data()), size_t(uc - user.data()));
        pos = size_t(wc - wire.data());
        if (r == TSTextComplete) {
            out.result = failure ? failure : 1;
            break;
        }
        if (r == TSTextWireBoundary) {
            if (pos >= wire.size() && wc == wcBefore) {
                out.result = -101;  // asked for bytes the token does not have
                break;
            }
            continue;
        }
        if (r == TSTextUserBoundary) {
            out.chosenKind = c.userKind;
            if (uc == user.data()) room = room < 64 ? room * 2 : 64;
            else room = userUnit;
            continue;
        }
        if (failure) {  // a failure while skipping
            out.result = -102;
            break;
        }
        failure = r;
    }
    if (!out.chosenKind) out.chosenKind = c.userKind;
    out.convertedLength = c.convertedLength;
    out.end = pos;
    TSTextCodecInterface(codec, TSTextCodecRelease, &c, nullptr, nullptr);
    return out;
}

}  // namespace codectest

#endif
