// The token layer beside memcpy of the same bytes in the same run:
//  - a 50 MB 'B' string put into a chunk buffer and got back as bytes;
//  - 10^6 doubles as a packed array ('A', 'D' shape, one 'P' run), written,
//    and read through transferArray into a chunk-buffer writer;
//  - binary numbers put and got: allocations per token (counted through the
//    chunk buffers' allocator) and small-atom tokens per second.
// KS_BENCH_BYTES and KS_BENCH_DOUBLES set other sizes (CI runs them tiny).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "TSChunkBuffer.h"
#include "TSConvertNumbers.h"
#include "TSNumericFormats.h"
#include "TSStreamCursor.h"
#include "TSTextCodec.h"
#include "TSTokenReader.h"
#include "TSTokenWriter.h"

namespace {

// The fallback applies only when the variable is unset. A set value with no leading digits reads
// as 0, because strtoull returns 0 when it finds no number.
size_t sizeFrom(const char *name, size_t fallback) {
    const char *e = std::getenv(name);
    return e ? size_t(std::strtoull(e, nullptr, 10)) : fallback;
}
size_t stringBytes() { return sizeFrom("KS_BENCH_BYTES", size_t(50) << 20); }
size_t doubleCount() { return sizeFrom("KS_BENCH_DOUBLES", 1000000); }

// Running total that only grows, shared by all buffers, cursors and readers here. A measurement
// takes the difference of two readings. It is a plain integer, so the counted calls must stay on
// one thread.
int64_t allocations = 0;
void *countingAllocate(size_t n) {
    ++allocations;
    // malloc(0) may return null, which a caller could take for a failed allocation, so an empty
    // request asks for one byte.
    return std::malloc(n ? n : 1);
}
void countingFree(void *p) { std::free(p); }
// Same counter behind the signature with a leading context argument, which the stream allocator
// and the token reader take. Reader and cursor allocations therefore count together with those of
// the chunk buffers.
void *dataAllocate(void *, size_t n) { return countingAllocate(n); }
void dataFree(void *, void *p) { countingFree(p); }

// Created on first use and kept until the process ends. It gets plain malloc and free, so what it
// allocates does not enter the count.
TSTextCodec *codec() {
    static TSTextCodec *c = TSTextCodecCreate(std::malloc, std::free, nullptr, nullptr, nullptr, nullptr);
    return c;
}

TSFeatureRecord settings() {
    TSFeatureRecord f{};
    f.features = TSFeatureShortCounts | TSFeatureRuns | TSFeaturePackedArrays;
    f.numberConverter = TSConvertNumbers;
    f.codec = codec();
    f.codecInterface = TSTextCodecInterface;
    // Kinds enter the set by their low seven bits: 0xE4 becomes 0x64 and 0xF6 becomes 0x76.
    for (unsigned k : {0xA1u, 0xE2u, 0xE4u, 0xE6u, 0xF4u, 0xF6u}) f.tokenSet.add(k & 0x7F);
    // The one kind allowed in runs is the one writePacked hands to putNumbers; the two must change
    // together.
    f.runKinds.add(0xF6 & 0x7F);
    // Sets bits 1 to 7 and leaves bit 0 clear, so the first word gains 0xFE.
    for (int m = 1; m <= 7; ++m) f.encodingSet.words[0] |= uint64_t(1) << m;
    f.sixDigitEscapes = 1;
    return f;
}

TSChunkBuffer *newBuffer(int64_t chunk = 0) {
    int err = 0;
    return TSChunkBuffer::createWithFunctions(countingAllocate, countingFree, nullptr, chunk, nullptr, &err);
}

// A reader over a buffer that already holds every byte.
struct Input {
    TSChunkBuffer *base;
    // The cursor is initialised with the address of this member, so an Input must stay where it
    // was built and not be copied.
    TSStreamAllocator allocator{dataAllocate, dataFree, nullptr, nullptr};
    TSStreamCursor cursor{};
    TSTokenReader reader{};
    explicit Input(TSChunkBuffer *bytes) : base(bytes) {
        // The stream state carries the buffer as an integer in its first word. The cursor is set
        // up over that buffer, which has to outlive this object.
        TSStreamCursor::init(&cursor, &allocator, TSStreamState{reinterpret_cast<uintptr_t>(base), nullptr, nullptr});
        TSTokenReader::init(&reader, TSConvertNumbers, codec(), TSTextCodecInterface, dataAllocate, dataFree, nullptr,
                            TSLocalNumericFormatRow(), TSLocalNumericFormatRow(), 0, nullptr, nullptr);
    }
    // Releases the reader and the cursor but not the buffer. Callers close the scope of the Input
    // first and release the buffer afterwards.
    ~Input() {
        TSTokenReader::release(&reader);
        TSStreamCursor::release(&cursor, nullptr);
    }
};

// Filled on the first call with a to z repeated, so index 26 is 'a' again. The benchmarks call it
// ahead of their loops, which keeps the filling out of the timing.
const std::string &text() {
    static std::string t;
    if (t.empty()) {
        t.resize(stringBytes());
        for (size_t i = 0; i < t.size(); ++i) t[i] = char('a' + i % 26);
    }
    return t;
}

void BM_MemcpyString(benchmark::State &state) {
    const std::string &t = text();
    std::vector<char> out(t.size());
    for (auto _ : state) {
        std::memcpy(out.data(), t.data(), t.size());
        // Makes the result count as used, so the compiler cannot drop the copy.
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

// Put: the whole string as one 'B' token into a chunk buffer of 1 MB chunks.
void BM_PutString(benchmark::State &state) {
    const std::string &t = text();
    TSFeatureRecord f = settings();
    for (auto _ : state) {
        // A fresh buffer each round keeps output from piling up across iterations. Creating it is
        // part of the measured time, while releasing it below is not.
        TSChunkBuffer *out = newBuffer(1 << 20);
        TSTokenWriter w;
        TSTokenWriter::init(&w, &f, TSLocalNumericFormatRow(), TSLocalNumericFormatRow(), 0, nullptr, nullptr);
        // The token kind is set before its payload; putConvertedChars then supplies the characters
        // together with their full length.
        TSTokenWriter::beginToken(&w, '"');
        const auto *p = reinterpret_cast<const uint8_t *>(t.data());
        if (TSTokenWriter::putConvertedChars(&w, nullptr, out, 0, p, p + t.size(), int64_t(t.size()), TSEncodingBytes))
            state.SkipWithError("put failed");
        TSTokenWriter::release(&w);
        state.PauseTiming();
        TSChunkBuffer::release(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

// The token is written once, outside the loop, and each round reads a clone, so the same wire
// bytes serve all iterations. Only the reading is timed; cloning, setting up the reader and
// tearing it down happen while the clock is paused.
void BM_GetString(benchmark::State &state) {
    const std::string &t = text();
    TSFeatureRecord f = settings();
    TSChunkBuffer *wire = newBuffer(1 << 20);
    TSTokenWriter w;
    TSTokenWriter::init(&w, &f, TSLocalNumericFormatRow(), TSLocalNumericFormatRow(), 0, nullptr, nullptr);
    TSTokenWriter::beginToken(&w, '"');
    const auto *p = reinterpret_cast<const uint8_t *>(t.data());
    TSTokenWriter::putConvertedChars(&w, nullptr, wire, 0, p, p + t.size(), int64_t(t.size()), TSEncodingBytes);
    TSTokenWriter::release(&w);
    std::vector<uint8_t> out(t.size());
    for (auto _ : state) {
        state.PauseTiming();
        int err = 0;
        TSChunkBuffer *view = TSChunkBuffer::clone(wire, &err);
        {
            Input in(view);
            state.ResumeTiming();
            int kind = 0;
            // The kind has to be read before the characters, since this call takes the reader to
            // the token whose content getConvertedChars then delivers.
            TSTokenReader::getNextKind(&in.reader, nullptr, &in.cursor, &kind);
            uint8_t *cur = out.data();
            int kinds = TSEncodingBytes;
            int64_t left = 0;
            // getConvertedChars moves `cur` past what it wrote. Comparing that distance with the
            // text size catches a short read that still returned 0.
            if (TSTokenReader::getConvertedChars(&in.reader, nullptr, &in.cursor, &left, &cur, out.data() + out.size(),
                                                 &kinds, '?') ||
                size_t(cur - out.data()) != t.size())
                state.SkipWithError("get failed");
            // Pausing inside the scope keeps the destructor of the Input out of the timing as
            // well.
            state.PauseTiming();
        }
        TSChunkBuffer::release(view);
        state.ResumeTiming();
    }
    TSChunkBuffer::release(wire);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

const std::vector<double> &doubles() {
    static std::vector<double> d;
    if (d.empty()) {
        d.resize(doubleCount());
        // Halves are exact in binary, so element 3 is exactly 1.5. The default million elements
        // make 8,000,000 bytes.
        for (size_t i = 0; i < d.size(); ++i) d[i] = double(i) * 0.5;
    }
    return d;
}

void BM_MemcpyDoubles(benchmark::State &state) {
    const auto &d = doubles();
    std::vector<double> out(d.size());
    for (auto _ : state) {
        std::memcpy(out.data(), d.data(), d.size() * 8);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size() * 8));
}

// 'A', the 'D' shape of a vector, and the elements as one 'P' run.
void writePacked(TSTokenWriter *w, TSChunkBuffer *out, const std::vector<double> &d) {
    // The literal is split after \x47 because a hex escape takes in every hex digit that follows,
    // and the D would become part of it. With 1,000,000 elements the shape is 20 characters long.
    std::string shape = "F" + std::to_string(d.size()) + " #\x47" "D~\x44" "List\n.";
    // The order is the wire format: array token and element count, then the shape token with its
    // length and bytes, then the numbers. The declared length must equal the bytes put next, so
    // both come from shape.size().
    TSTokenWriter::beginToken(w, 'A');
    TSTokenWriter::putArgCount(w, nullptr, out, int64_t(d.size()));
    TSTokenWriter::beginToken(w, 'D');
    TSTokenWriter::declareLength(w, int64_t(shape.size()));
    TSTokenWriter::putBytes(w, nullptr, out, shape.data(), int64_t(shape.size()));
    TSTokenWriter::putNumbers(w, nullptr, out, d.data(), 0xF6, int64_t(d.size()));
}

void BM_WritePackedDoubles(benchmark::State &state) {
    const auto &d = doubles();
    TSFeatureRecord f = settings();
    for (auto _ : state) {
        TSChunkBuffer *out = newBuffer(1 << 20);
        TSTokenWriter w;
        TSTokenWriter::init(&w, &f, TSLocalNumericFormatRow(), TSLocalNumericFormatRow(), 0, nullptr, nullptr);
        writePacked(&w, out, d);
        TSTokenWriter::release(&w);
        state.PauseTiming();
        TSChunkBuffer::release(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size() * 8));
}

// Reads the packed array from a clone and writes it to a second buffer in one call. Buffers,
// reader and writer are prepared while the clock is paused, so the time covers just the transfer.
void BM_TransferPackedDoubles(benchmark::State &state) {
    const auto &d = doubles();
    TSFeatureRecord f = settings();
    TSChunkBuffer *wire = newBuffer(1 << 20);
    TSTokenWriter w;
    TSTokenWriter::init(&w, &f, TSLocalNumericFormatRow(), TSLocalNumericFormatRow(), 0, nullptr, nullptr);
    writePacked(&w, wire, d);
    TSTokenWriter::release(&w);
    for (auto _ : state) {
        state.PauseTiming();
        int err = 0;
        TSChunkBuffer *view = TSChunkBuffer::clone(wire, &err);
        TSChunkBuffer *out = newBuffer(1 << 20);
        {
            Input in(view);
            TSTokenWriter to;
            TSTokenWriter::init(&to, &f, TSLocalNumericFormatRow(), TSLocalNumericFormatRow(), 0, nullptr, nullptr);
            state.ResumeTiming();
            // The count of 1 means one whole expression, which here is the complete array with its
            // shape and elements.
            if (TSTokenWriter::transferExpressions(&to, nullptr, out, &in.reader, nullptr, &in.cursor, 1))
                state.SkipWithError("transfer failed");
            state.PauseTiming();
            // The writer is released here, the Input at the closing brace, and the two buffers
            // after that, so nothing is released while something still refers to it.
            TSTokenWriter::release(&to);
        }
        TSChunkBuffer::release(view);
        TSChunkBuffer::release(out);
        state.ResumeTiming();
    }
    TSChunkBuffer::release(wire);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size() * 8));
}

// Small atoms: 32-bit integers put one token each, then got back.
void BM_SmallAtoms(benchmark::State &state) {
    TSFeatureRecord f = settings();
    const int64_t n = 100000;
    int64_t allocated = 0, tokens = 0;
    for (auto _ : state) {
        // A chunk of 4,194,304 bytes leaves about 41 bytes for each of the 100,000 integers, so
        // the tokens need not force further chunks.
        TSChunkBuffer *out = newBuffer(1 << 22);
        TSTokenWriter w;
        TSTokenWriter::init(&w, &f, TSLocalNumericFormatRow(), TSLocalNumericFormatRow(), 0, nullptr, nullptr);
        int32_t v = 0;
        // Asked for before the counter is read, so that the first chunk is not charged to the
        // tokens.
        TSChunkBuffer::writeArea(out);  // the chunk the tokens go to
        int64_t before = allocations;
        for (int64_t i = 0; i < n; ++i) {
            v = int32_t(i);
            TSTokenWriter::putNumber(&w, nullptr, out, &v, 0xE4);
        }
        {
            // Reads the same buffer that was just written, without a clone. Allocations made by
            // the reader and cursor fall inside the counted span.
            Input in(out);
            int32_t back = 0;
            // Asks for the kind the integers were put with. Each call overwrites `back`, and using
            // it afterwards keeps the loop from being removed.
            for (int64_t i = 0; i < n; ++i) TSTokenReader::getNumber(&in.reader, nullptr, &in.cursor, &back, 0xE4);
            benchmark::DoNotOptimize(back);
        }
        allocated += allocations - before;
        // Each integer counts twice, once put and once got, which makes 200,000 tokens a round.
        tokens += 2 * n;
        TSTokenWriter::release(&w);
        TSChunkBuffer::release(out);
    }
    // kIsRate divides the total by the measured time. This loop never pauses, so creating and
    // releasing the buffer and writer weigh on the rate too.
    state.counters["tokens_per_second"] = benchmark::Counter(double(tokens), benchmark::Counter::kIsRate);
    // The guard avoids dividing by zero when no iteration ran.
    state.counters["allocations_per_token"] = tokens ? double(allocated) / double(tokens) : 0;
}

}  // namespace

BENCHMARK(BM_MemcpyString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyDoubles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePackedDoubles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferPackedDoubles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallAtoms)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registered functions exactly. Each pair gives the measured
    // benchmark first and its memcpy baseline second.
    reporter.printPairRatios({{"BM_PutString", "BM_MemcpyString"},
                              {"BM_GetString", "BM_MemcpyString"},
                              {"BM_WritePackedDoubles", "BM_MemcpyDoubles"},
                              {"BM_TransferPackedDoubles", "BM_MemcpyDoubles"}},
                             "the same bytes; at most 2x is at least 0.5x memcpy");
    return 0;
}
