// UTF-8 <-> UTF-16 whole-string conversion against iconv, and number text to
// binary against strtod, measured in the same run. The text size in MB comes
// from KS_BENCH_MB (default 64).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "TSConvertNumbers.h"
#include "TSUnicode.h"

namespace {

// Mixed text: mostly ASCII, with Latin, CJK and supplementary characters.
const std::vector<uint8_t> &mixedText() {
    static std::vector<uint8_t> text = [] {
        const char *env = std::getenv("KS_BENCH_MB");
        // atof accepts fractions, so 0.5 gives 524,288 bytes.
        size_t size = size_t(env ? std::atof(env) * 1048576 : 64.0 * 1048576);
        std::vector<uint8_t> t;
        // The loop stops at the first character that reaches the size, so a four-byte character
        // can overshoot by up to three bytes. The spare room avoids a reallocation at the end.
        t.reserve(size + 4);
        // A fixed seed gives the same text on every run, so results stay comparable.
        std::mt19937 rng(7);
        while (t.size() < size) {
            uint32_t r = rng() % 100, c;
            // The shares are 70, 15, 12 and 3 percent, and the ranges encode to one, two, three
            // and four bytes. None of them touches the surrogates, so each value drawn is a valid
            // character.
            if (r < 70) c = 0x20 + rng() % 95;
            else if (r < 85) c = 0xA0 + rng() % 0x500;
            else if (r < 97) c = 0x4E00 + rng() % 0x5000;
            else c = 0x10000 + rng() % 0x10000;
            uint8_t b[4];
            int n = 0;
            ts_utf8_encode(c, b, &n);
            t.insert(t.end(), b, b + n);
        }
        return t;
    }();
    return text;
}

const std::vector<uint16_t> &utf16Text() {
    static std::vector<uint16_t> u16 = [] {
        const auto &t = mixedText();
        // A UTF-8 byte never yields more than one UTF-16 unit: one byte gives one unit, four bytes
        // give two. The extra unit holds the byte order mark.
        std::vector<uint16_t> out(t.size() + 1);
        int64_t written = 0;
        TSConvertUTF8StringToUTF16String(t.data(), int64_t(t.size()), out.data(), int64_t(out.size()), &written);
        out.resize(size_t(written));
        return out;
    }();
    return u16;
}

void OursUTF8ToUTF16(benchmark::State &state) {
    const auto &t = mixedText();
    std::vector<uint16_t> out(t.size() + 1);
    for (auto _ : state) {
        // The conversion reports success as 1, unlike the token calls that return 0.
        int r = TSConvertUTF8StringToUTF16String(t.data(), int64_t(t.size()), out.data(), int64_t(out.size()));
        if (r != 1) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void IconvUTF8ToUTF16(benchmark::State &state) {
    const auto &t = mixedText();
    // Counted in bytes: two for each input byte is the most UTF-16 can need.
    std::vector<char> out(2 * t.size() + 2);
    // Naming the byte order keeps iconv from writing a mark. The descriptor is opened once, so its
    // setup is not timed.
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    for (auto _ : state) {
        // iconv advances both pointers and lowers both counts, so they are set anew each round.
        // The cast is there because its interface takes a non-const pointer, though it does not
        // write to the input.
        char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(t.data()));
        size_t inLeft = t.size(), outLeft = out.size();
        char *o = out.data();
        if (iconv(cd, &in, &inLeft, &o, &outLeft) == size_t(-1)) state.SkipWithError("iconv failed");
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void OursUTF16ToUTF8(benchmark::State &state) {
    const auto &u = utf16Text();  // starts with the machine-order mark
    // Exactly the size of the original text, so the conversion fits only if the leading mark
    // produces no output.
    std::vector<uint8_t> out(mixedText().size());
    for (auto _ : state) {
        int r = TSConvertUTF16StringToUTF8String(u.data(), int64_t(u.size()), out.data(), int64_t(out.size()));
        if (r != 1) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out.data());
    }
    // The rate counts UTF-8 bytes in both directions and for both converters, which makes the
    // figures comparable.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mixedText().size()));
}

void IconvUTF16ToUTF8(benchmark::State &state) {
    const auto &u = utf16Text();
    std::vector<char> out(mixedText().size() + 8);
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    for (auto _ : state) {
        // Skips the mark. With an explicit byte order iconv would treat it as an ordinary
        // character and write three more bytes.
        char *in = reinterpret_cast<char *>(const_cast<uint16_t *>(u.data() + 1));
        size_t inLeft = (u.size() - 1) * 2, outLeft = out.size();
        char *o = out.data();
        if (iconv(cd, &in, &inLeft, &o, &outLeft) == size_t(-1)) state.SkipWithError("iconv failed");
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mixedText().size()));
}

const std::vector<std::string> &numberTexts() {
    static std::vector<std::string> texts = [] {
        std::mt19937_64 rng(11);
        std::vector<std::string> v;
        char buf[64];
        for (int i = 0; i < 100000; ++i) {
            // Shifting by 11 leaves 53 random bits, which a double holds exactly. The exponent
            // runs from -150 to 49, so the texts cover very small and large magnitudes.
            double x = std::ldexp(double(rng() >> 11), int(rng() % 200) - 150);
            // Seventeen significant digits are enough to identify any double; a random bit chooses
            // the sign.
            std::snprintf(buf, sizeof buf, "%.17g", (rng() & 1) ? x : -x);
            v.emplace_back(buf);
        }
        return v;
    }();
    return texts;
}

void OursNumberText(benchmark::State &state) {
    const auto &v = numberTexts();
    for (auto _ : state) {
        for (const std::string &s : v) {
            double d;
            // Passed by address, so it is set again for each string.
            int64_t n = int64_t(s.size());
            // The shift binds tighter than the bar: '*' is the low byte and 246, or 0xF6, the next
            // one, the same number kind the token benchmark uses for doubles.
            TSConvertNumbers('*' | 246 << 8, &d, s.c_str(), &n);
            benchmark::DoNotOptimize(d);
        }
    }
    // Items are numbers here, not bytes, as in the strtod counterpart.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}

void StrtodNumberText(benchmark::State &state) {
    const auto &v = numberTexts();
    for (auto _ : state) {
        for (const std::string &s : v) {
            double d = std::strtod(s.c_str(), nullptr);
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}

BENCHMARK(OursUTF8ToUTF16)->Unit(benchmark::kMillisecond);
BENCHMARK(IconvUTF8ToUTF16)->Unit(benchmark::kMillisecond);
BENCHMARK(OursUTF16ToUTF8)->Unit(benchmark::kMillisecond);
BENCHMARK(IconvUTF16ToUTF8)->Unit(benchmark::kMillisecond);
BENCHMARK(OursNumberText)->Unit(benchmark::kMillisecond);
BENCHMARK(StrtodNumberText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each name must equal its registered function, our converter first and its rival second.
    reporter.printPairRatios({{"OursUTF8ToUTF16", "IconvUTF8ToUTF16"},
                              {"OursUTF16ToUTF8", "IconvUTF16ToUTF8"},
                              {"OursNumberText", "StrtodNumberText"}},
                             "below 1.0 is faster");
    benchmark::Shutdown();
    return 0;
}
