// Writing and reading 64 MB of UTF-8 text and of UTF-16 text through the
// text codec, beside memcpy of the same bytes in the same run. Prints each
// codec pass as a throughput fraction of memcpy at the end (target: the UTF-8
// pass-through at least 0.5x memcpy). KS_BENCH_BYTES sets another size.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "TSTextCodec.h"

namespace {

// An unset variable gives 64 << 20 = 67,108,864 bytes. Text that is not a number parses as 0,
// which leaves the UTF-8 text empty and the UTF-16 text with just its mark.
size_t textBytes() {
    const char *e = std::getenv("KS_BENCH_BYTES");
    return e ? size_t(std::strtoull(e, nullptr, 10)) : size_t(64) << 20;
}

// Mostly ASCII prose with an accented letter or a euro sign now and then.
const std::string &utf8Text(int64_t *chars) {
    // Built on the first call and kept, so the repeated calls the benchmark library makes to
    // settle its iteration count do not build it again. Callers fetch it before their timed loop.
    static std::string t;
    static int64_t n = 0;
    if (t.empty()) {
        const char *words[] = {"link ", "token ", "caf\xC3\xA9 ", "text ", "price 5\xE2\x82\xAC ", "kernel ",
                               "stream\n", "buffer "};
        // The fixed seed makes the text the same in every run, so figures can be compared between
        // runs.
        unsigned r = 7;
        size_t want = textBytes();
        while (t.size() < want) {
            r = r * 1103515245u + 12345u;
            // The low bits of such a generator repeat after a short period, so the word is picked
            // from bit 16 upwards. The first step from 7 gives 3429651764, whose upper half 52332
            // leaves 4 modulo 8: the price with the euro sign.
            t += words[(r >> 16) % 8];
        }
        // The cut may fall inside a character. Trailing continuation bytes go first, then the lead
        // byte they belonged to, so the text stays valid UTF-8. A whole accented letter or euro
        // sign at the very end is dropped too, which leaves the text at most 3 bytes short of the
        // size asked for.
        t.resize(want);
        while (!t.empty() && (uint8_t(t.back()) & 0xC0) == 0x80) t.pop_back();
        if (!t.empty() && uint8_t(t.back()) >= 0xC0) t.pop_back();
        // Each character has exactly one byte that is not a continuation byte, so this counts
        // characters, not bytes.
        for (unsigned char c : t) n += (c & 0xC0) != 0x80;
    }
    *chars = n;
    return t;
}

// The same text as UTF-16 with a mark, machine order.
const std::string &utf16Text(int64_t *chars) {
    static std::string t;
    static int64_t n = 0;
    if (t.empty()) {
        int64_t c8;
        const std::string &s = utf8Text(&c8);
        // ASCII is the worst case, one byte becoming two; the euro sign shrinks from three to two.
        // The 2 is for the mark.
        t.reserve(s.size() * 2 + 2);
        t += "\xFF\xFE";
        for (size_t i = 0; i < s.size();) {
            uint32_t c = uint8_t(s[i]);
            // Handles sequences of up to three bytes, all that the word list holds. A four-byte
            // character would need a branch here and a surrogate pair below.
            int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
            if (len == 2) c = (c & 0x1F) << 6 | (s[i + 1] & 0x3F);
            // For the euro sign, E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, stored low byte
            // first as AC 20 to agree with the FF FE mark.
            if (len == 3) c = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
            t.push_back(char(c));
            t.push_back(char(c >> 8));
            i += size_t(len);
        }
        // The mark counts as a character of its own.
        n = c8 + 1;
    }
    *chars = n;
    return t;
}

TSTextCodec *codec() {
    // One codec serves all passes, so its creation is not part of each token's cost; only the
    // context is set up and released per token.
    static TSTextCodec *c = TSTextCodecCreate(malloc, free, nullptr, nullptr, nullptr, nullptr);
    return c;
}

// Writes the text as one token into `wire`; gives the bytes written.
size_t writeToken(const std::string &text, int64_t chars, uint8_t kind, const char *letter, std::vector<uint8_t> &wire) {
    TSTextCodecContext c{};
    // Bit n stands for the nth letter after '@': "D" sets bit 4, "E" bit 5.
    TSTextEncodingSet set{{uint64_t(1) << (letter[0] - '@'), 0}};
    TSTextCodecInterface(codec(), TSTextCodecInit, &c, nullptr, &set);
    // The context is put straight into the state for opening a token, so the fields below must be
    // filled in before resume runs.
    c.state = TSTextStateOpenWrite;
    c.tokenKind = '"';
    c.charsLeft = chars;
    c.userKind = kind;
    c.separator = '~';
    uint8_t *uc = reinterpret_cast<uint8_t *>(const_cast<char *>(text.data()));
    uint8_t *wc = wire.data();
    int r = c.resume(&c, &uc, uc + text.size(), &wc, wire.data() + wire.size());
    TSTextCodecInterface(codec(), TSTextCodecRelease, &c, nullptr, nullptr);
    // A pass that stopped early would report a throughput for work not done, so the benchmark ends
    // instead.
    if (r != TSTextComplete) std::abort();
    return size_t(wc - wire.data());
}

// Parses the token's header by hand, then has the codec convert the payload into `user`, which the
// caller must have sized.
void readToken(const std::vector<uint8_t> &wire, size_t size, uint8_t kind, std::vector<uint8_t> &user) {
    size_t i = 1;
    int64_t length = 0;
    // ASCII digits are 0x30 to 0x39 and lack bit 0x40, so the bit tells the two length forms
    // apart: one byte with the length, up to 63, in its low six bits, or decimal digits ended by a
    // space.
    if (wire[1] & 0x40) {
        length = wire[i++] & 0x3F;
    } else {
        while (wire[i] != ' ') length = length * 10 + (wire[i++] - '0');
        ++i;
    }
    TSTextCodecContext c{};
    TSTextCodecInterface(codec(), TSTextCodecInit, &c, nullptr, nullptr);
    c.state = TSTextStateBetween;
    c.tokenKind = '"';
    c.payloadLeft = length;
    c.userKind = kind;
    // `i` now stands on the first payload byte. The end passed to resume comes from `size`, not
    // from the vector, which is longer than the token.
    uint8_t *wc = const_cast<uint8_t *>(wire.data()) + i;
    uint8_t *uc = user.data();
    int r = c.resume(&c, &uc, user.data() + user.size(), &wc, const_cast<uint8_t *>(wire.data()) + size);
    TSTextCodecInterface(codec(), TSTextCodecRelease, &c, nullptr, nullptr);
    if (r != TSTextComplete) std::abort();
}

void BM_MemcpyUTF8(benchmark::State &state) {
    int64_t chars;
    const std::string &t = utf8Text(&chars);
    std::vector<uint8_t> out(t.size());
    for (auto _ : state) {
        std::memcpy(out.data(), t.data(), t.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_MemcpyUTF8)->Unit(benchmark::kMillisecond);

void BM_WriteUTF8AsD(benchmark::State &state) {
    int64_t chars;
    const std::string &t = utf8Text(&chars);
    std::vector<uint8_t> wire(t.size() + 64);
    for (auto _ : state) benchmark::DoNotOptimize(writeToken(t, chars, TSEncodingUTF8, "D", wire));
    // Counts the bytes of the text, not of the token, so that the rate compares directly with the
    // memcpy one.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_WriteUTF8AsD)->Unit(benchmark::kMillisecond);

void BM_ReadDAsUTF8(benchmark::State &state) {
    int64_t chars;
    const std::string &t = utf8Text(&chars);
    std::vector<uint8_t> wire(t.size() + 64), user(t.size());
    // The token is written once, outside the timed loop, so only reading is measured.
    size_t n = writeToken(t, chars, TSEncodingUTF8, "D", wire);
    for (auto _ : state) {
        readToken(wire, n, TSEncodingUTF8, user);
        benchmark::DoNotOptimize(user.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_ReadDAsUTF8)->Unit(benchmark::kMillisecond);

void BM_MemcpyUTF16(benchmark::State &state) {
    int64_t chars;
    const std::string &t = utf16Text(&chars);
    std::vector<uint8_t> out(t.size());
    for (auto _ : state) {
        std::memcpy(out.data(), t.data(), t.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_MemcpyUTF16)->Unit(benchmark::kMillisecond);

void BM_WriteUTF16AsE(benchmark::State &state) {
    int64_t chars;
    const std::string &t = utf16Text(&chars);
    std::vector<uint8_t> wire(t.size() + 64);
    for (auto _ : state) benchmark::DoNotOptimize(writeToken(t, chars, TSEncodingUTF16, "E", wire));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_WriteUTF16AsE)->Unit(benchmark::kMillisecond);

void BM_ReadEAsUTF16(benchmark::State &state) {
    int64_t chars;
    const std::string &t = utf16Text(&chars);
    std::vector<uint8_t> wire(t.size() + 64), user(t.size());
    size_t n = writeToken(t, chars, TSEncodingUTF16, "E", wire);
    for (auto _ : state) {
        readToken(wire, n, TSEncodingUTF16, user);
        benchmark::DoNotOptimize(user.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_ReadEAsUTF16)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registered functions, codec pass first and its memcpy baseline
    // second, and the ratios can be printed only once the run has filled the reporter.
    reporter.printPairRatios({{"BM_WriteUTF8AsD", "BM_MemcpyUTF8"}, {"BM_ReadDAsUTF8", "BM_MemcpyUTF8"},
                              {"BM_WriteUTF16AsE", "BM_MemcpyUTF16"}, {"BM_ReadEAsUTF16", "BM_MemcpyUTF16"}},
                             "memcpy of the same bytes");
    benchmark::Shutdown();
    return 0;
}
