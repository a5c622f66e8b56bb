// Number texts from a peer: every text kind into every binary kind must give
// a defined result and never report more characters than the text holds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "TSConvertNumbers.h"

// Traps instead of using assert, so a failed condition still stops the run when NDEBUG is defined;
// the do/while makes the macro a single statement, even under an unbraced if.
#define CHECK(x) \
    do {         \
        if (!(x)) __builtin_trap(); \
    } while (0)

// The length stops at the first zero byte, so "12\034" is tested as two characters and empty input
// as none. Each call gets a fresh count because it is passed by address and checked afterwards as
// the characters used. The source kind sits in the low byte and the destination above it: 'I' (73)
// with 161 gives 73 + 41216 = 41289.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const int64_t length = int64_t(std::strlen(text.data()));
    static const unsigned kinds[] = {'+', '*', 'I', 'R'};
    static const unsigned dests[] = {161, 226, 228, 230, 244, 246, 248, 164, 182};
    for (unsigned k : kinds) {
        for (unsigned d : dests) {
            alignas(16) uint8_t out[16];
            int64_t count = length;
            int64_t r = TSConvertNumbers(k | d << 8, out, text.data(), &count);
            CHECK(r == 0 || r == 2 || r == 7 || r == 8 || r == -1);
            CHECK(count >= 0 && count <= length);
        }
    }
    int64_t count = length;
    int status = -1;
    ts_parse_decimal_integer(text.data(), &count, -128, 255, &status);
    CHECK((status == 0 || status == 2 || status == 7) && count >= 0 && count <= length);
    double v;
    count = length;
    int r = ts_parse_real_text(&v, text.data(), &count);
    CHECK(r == 0 || r == 2 || r == 7 || r == 8);
    char *rewritten = ts_rewrite_real_exponent(text.data(), length);
    CHECK(rewritten && int64_t(std::strlen(rewritten)) <= length);
    ts_scratch_free(rewritten);
    return 0;
}
