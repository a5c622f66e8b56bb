// Escaped text from a peer: the decoder and the skipper must stay inside the
// bytes they are given, and every escape writer must read back to its input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "TSEscape.h"
#include "TSUnicode.h"

#define CHECK(x) \
    do {         \
        if (!(x)) __builtin_trap(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<char> text(data, data + size);
    const char *begin = text.data(), *end = begin + size;

    // Decode with every flag combination until the text ends or fails.
    for (int flags = 0; flags < 4; ++flags) {
        const char *p = begin;
        while (p < end) {
            const char *before = p;
            int combined = -1;
            int64_t c = TSDecodeEscapedChar(&p, end, flags & 1, flags & 2, &combined);
            CHECK(p >= before && p <= end);
            if (c == -1) {
                CHECK(p == before);
                break;
            }
            CHECK(c >= -2 && p > before);
        }
    }
    const char *q = begin;
    int64_t left = TSSkipEscapedChars(&q, end, -1);
    CHECK(q >= begin && q <= end);
    (void)left;

    // The same bytes NUL-terminated, read without an end.
    std::vector<char> z(text);
    z.push_back('\0');
    const char *r = z.data();
    while (*r) {
        const char *before = r;
        if (TSNextEscapedChar(&r, nullptr) < 0 && r == before) break;
        CHECK(r > before && r <= z.data() + size);
    }
    r = z.data();
    TSSkipEscapedChars(&r, nullptr, -1);
    CHECK(r >= z.data() && r <= z.data() + size);

    // Writers: bytes, and the input taken as UTF-8, read back unchanged.
    std::vector<char> out(size_t(TSEscapedSizeOfByteString(data, int64_t(size))) + 1);
    char *cur = out.data();
    CHECK(TSWriteEscapedByteString(data, int64_t(size), &cur, out.data() + out.size()) == 0);
    const char *back = out.data();
    for (size_t i = 0; i < size; ++i) CHECK(TSNextEscapedChar(&back, cur) == data[i]);
    CHECK(back == cur);

    int64_t points = 0;
    if (size && TSCountUnicodePointsInUTF8String(data, int64_t(size), &points) == 1) {
        int64_t escSize = TSEscapedSizeOfUTF8String(data, points);
        std::vector<char> esc(size_t(escSize) + 1);
        char *e = esc.data();
        CHECK(TSWriteEscapedUTF8String(data, points, &e, esc.data() + esc.size()) == 0);
        CHECK(e - esc.data() == escSize);
        std::vector<uint8_t> utf8;
        const char *d = esc.data();
        while (d < e) {
            int64_t c = TSDecodeEscapedChar(&d, e, false, true, nullptr);
            CHECK(c >= 0);
            uint8_t enc[4];
            int n = 0;
            CHECK(ts_utf8_encode(uint32_t(c), enc, &n) == 1);
            utf8.insert(utf8.end(), enc, enc + n);
        }
        CHECK(utf8.size() == size && std::memcmp(utf8.data(), data, size) == 0);
    }
    return 0;
}
