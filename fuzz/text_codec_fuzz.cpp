// Text codec readers on a random payload followed by a valid token: whatever
// the payload holds, the reader consumes exactly its declared length (after a
// failure, the skip that follows does), and the next token is read intact.
// The same bytes are also given to the writers as caller text: a token that
// comes out carries a length equal to its payload and reads back.
//
// Input: byte 0 the token kind, byte 1 the accepted kinds, byte 2 the wire
// window, byte 3 the caller's buffer (bit 0x80: 4096 bytes), byte 4 the call after which the context
// is copied; the rest is the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TSTextCodec.h"

namespace {

[[noreturn]] void fail(const char *why) {
    std::fprintf(stderr, "text codec fuzz: %s\n", why);
    __builtin_trap();
}

TSTextCodec *codec() {
    static TSTextCodec *c = TSTextCodecCreate(malloc, free, nullptr, nullptr, nullptr, nullptr);
    return c;
}

std::string lengthPrefix(size_t n) {
    uint8_t buf[24];
    uint8_t *start = TSTextLengthPrefix(n, buf + sizeof buf);
    return std::string(reinterpret_cast<char *>(start), size_t(buf + sizeof buf - start));
}

// Reads the token at `pos` (kind, length, payload); gives the codec's first
// answer that was not a buffer boundary and moves `pos` where it stopped.
int readToken(const std::string &wire, size_t &pos, uint8_t kinds, size_t window, size_t room, int copyAt,
              std::string &delivered) {
    uint8_t kind = uint8_t(wire[pos]);
    size_t i = pos + 1;
    int64_t length = 0;
    if (uint8_t(wire[i]) & 0x40) {
        length = wire[i++] & 0x3F;
    } else {
        while (wire[i] != ' ') length = length * 10 + (wire[i++] - '0');
        ++i;
    }
    TSTextCodecContext c{};
    TSTextCodecInterface(codec(), TSTextCodecInit, &c, nullptr, nullptr);
    c.state = TSTextStateBetween;
    c.tokenKind = kind;
    c.payloadLeft = length;
    c.userKind = kinds;
    c.substitute = '?';
    size_t payloadEnd = i + size_t(length);
    std::vector<uint8_t> bytes(wire.begin(), wire.end());
    int first = 0;
    for (int call = 0; call < 1000000; ++call) {
        std::vector<uint8_t> user(room);
        uint8_t *uc = user.data(), *wc = bytes.data() + i;
        uint8_t *we = bytes.data() + std::min(bytes.size(), i + window);
        int r = c.resume(&c, &uc, user.data() + room, &wc, we);
        if (size_t(wc - bytes.data()) > payloadEnd) fail("read past the payload");
        bool progress = wc != bytes.data() + i || uc != user.data();
        i = size_t(wc - bytes.data());
        delivered.append(reinterpret_cast<char *>(user.data()), size_t(uc - user.data()));
        if (call == copyAt) {
            TSTextCodecContext d = c;
            if (TSTextCodecInterface(codec(), TSTextCodecCopy, &d, &c, nullptr) == 0)
                TSTextCodecInterface(codec(), TSTextCodecRelease, &d, nullptr, nullptr);
        }
        if (r == TSTextComplete) break;
        if (r == TSTextWireBoundary || r == TSTextUserBoundary) {
            if (!progress && r == TSTextUserBoundary) room = room < 64 ? room * 2 : 64;
            if (!progress && r == TSTextWireBoundary && i >= payloadEnd) fail("wants bytes beyond the payload");
            continue;
        }
        if (!first) first = r;
        else fail("failed again while skipping");
    }
    if (i != payloadEnd) fail("payload not consumed exactly");
    TSTextCodecInterface(codec(), TSTextCodecRelease, &c, nullptr, nullptr);
    pos = i;
    return first ? first : 1;
}

void writeBack(const uint8_t *text, size_t n, uint8_t kind, uint8_t letters, size_t window) {
    static const uint8_t kinds[] = {0x02, 0x04, 0x08, 0x10, 0x20, 0x40};
    TSTextCodecContext c{};
    TSTextEncodingSet set{{uint64_t(letters & 0xFE), 0}};
    TSTextCodecInterface(codec(), TSTextCodecInit, &c, nullptr, &set);
    c.state = TSTextStateOpenWrite;
    c.tokenKind = '"';
    c.userKind = kinds[kind % 6];
    c.separator = '~';
    c.kind2ToEscaped = 1;
    int unit = c.userKind == 0x40 ? 4 : (c.userKind == 0x08 || c.userKind == 0x20) ? 2 : 1;
    // The characters as a caller would count them (exact for valid text).
    int64_t chars = int64_t(n / unit);
    if (c.userKind == 0x10) {
        chars = 0;
        for (size_t k = 0; k < n; ++k) chars += (text[k] & 0xC0) != 0x80;
    } else if (c.userKind == 0x20) {
        for (size_t k = 2; k + 1 < n; k += 2)
            if ((text[k + 1] & 0xFC) == 0xDC && (text[k - 1] & 0xFC) == 0xD8) --chars;
    }
    c.charsLeft = c.userKind == 0x02 ? -1 : chars;
    std::vector<uint8_t> src(text, text + n);
    uint8_t *uc = src.data();
    std::string out;
    std::vector<uint8_t> wire(window);
    int r = 0;
    for (int call = 0; call < 1000000; ++call) {
        uint8_t *wc = wire.data();
        r = c.resume(&c, &uc, src.data() + n, &wc, wire.data() + window);
        out.append(reinterpret_cast<char *>(wire.data()), size_t(wc - wire.data()));
        if (r != TSTextWireBoundary) break;
    }
    TSTextCodecInterface(codec(), TSTextCodecRelease, &c, nullptr, nullptr);
    if (r != TSTextComplete) {
        if (r == TSTextFailed || r == TSTextNotRepresentable || r == TSTextUserBoundary) {
            if (r != TSTextUserBoundary && !out.empty()) fail("a refused text left bytes on the wire");
            return;
        }
        fail("unexpected writer answer");
    }
    // The announced length is the payload's.
    size_t i = 1;
    size_t length = 0;
    if (uint8_t(out[1]) & 0x40) {
        length = out[i++] & 0x3F;
    } else {
        while (i < out.size() && out[i] != ' ') length = length * 10 + size_t(out[i++] - '0');
        ++i;
    }
    if (i + length != out.size()) fail("header length differs from the payload");
    out.push_back('\n');
    size_t pos = 0;
    std::string delivered;
    if (readToken(out, pos, 0x7E, 4096, 4096, -1, delivered) != 1) fail("written token does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    static const uint8_t kinds[] = {'"', '#', '*', '+', 'S', 'Y', 'R', 'I', '0', '.'};
    uint8_t kind = kinds[data[0] % sizeof kinds];
    uint8_t accepted = data[1] & 0x7E;
    // Small windows and buffers cut the text everywhere; large ones take the
    // paths that convert a whole payload in one call.
    size_t window = (data[2] & 0x80) ? 4096 : size_t(data[2] % 16) + 1;
    size_t room = (data[3] & 0x80) ? 4096 : size_t(data[3] % 9) + 1;
    int copyAt = data[4];
    const uint8_t *payload = data + 5;
    size_t n = size - 5;

    // The random token, then a valid one.
    std::string wire;
    wire.push_back(char(kind));
    wire += lengthPrefix(n);
    wire.append(reinterpret_cast<const char *>(payload), n);
    wire.push_back('\n');
    size_t next = wire.size();
    wire += std::string("\x22\x45" "D~\x42" "ok\n", 7);

    size_t pos = 0;
    std::string delivered;
    readToken(wire, pos, accepted ? accepted : 0x10, window, room, copyAt, delivered);
    if (pos != next - 1 || wire[pos] != '\n') fail("the token after the payload is not intact");
    pos = next;
    delivered.clear();
    if (readToken(wire, pos, 0x10, window, room, -1, delivered) != 1 || delivered != "ok")
        fail("the following token did not read");

    writeBack(payload, n, data[0], data[1], window);
    return 0;
}
