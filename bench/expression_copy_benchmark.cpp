// Copies and skips of whole expressions through the public interface
// (TSCopyExpression between two loopback links, and to NULL), beside a
// memcpy of the expression's wire bytes measured in the same run:
//  - a List of 100,000 32-bit integers, one token each (about 0.5 MB);
//  - 10^6 doubles packed ('A', its shape, one 'P' run; 8 MB);
//  - a string of 8 MiB.
// Each round puts the expression on the source (not timed), copies or skips
// it (timed), and drains the destination (not timed). Run it with
// repetitions and interleaving on a shared machine, e.g.
//   --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "TSLink.h"
#include "TSTokenStream.h"
#include "TSTokenWriter.h"
#include "tessaron.h"

namespace {

// The same constants size the expressions that put() writes and the buffers that BM_Memcpy copies,
// so changing one here keeps both sides of a ratio in step.
constexpr int kIntegers = 100000;
constexpr std::size_t kDoubles = 1000000;
constexpr int kStringBytes = 8 << 20;

enum class Shape { Integers, Doubles, String };

// Gives the size that BM_Memcpy copies and that BM_Copy reports as processed. An integer counts as
// five bytes, 500,000 in all; the List head, the packed header and other framing are left out,
// being tiny beside the payload.
std::size_t wireBytes(Shape shape) {
    switch (shape) {
    case Shape::Integers: return std::size_t(kIntegers) * 5;
    case Shape::Doubles: return kDoubles * 8;
    default: return std::size_t(kStringBytes);
    }
}

// The packed array's header: 'A' count, 'D' shape {List of n}, '.'.
std::vector<unsigned char> packedHeader(std::size_t n) {
    std::string count = std::to_string(n) + " ";
    // The literal is split after \x47 because a hex escape takes every hex digit that follows, and
    // the B would otherwise become part of it.
    std::string shape = "F" + count + "#\x47" "B~\x44List\n.";
    // The shape is preceded by its own length, so that length is taken from the finished string.
    // For n = 1000000 the shape is 20 bytes long and the text starts with "A1000000 D20 ".
    std::string text = "A" + count + "D" + std::to_string(shape.size()) + " " + shape + "\n";
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Writes one whole expression and flushes it; false as soon as a step fails. BM_Copy calls it with
// the timer paused.
bool put(TSLINK link, Shape shape) {
    // Both payloads are static, so they are built once, on the first call, and reused by later
    // rounds and benchmarks.
    static const std::vector<double> doubles = [] {
        std::vector<double> d(kDoubles);
        for (std::size_t i = 0; i < d.size(); ++i)
            d[i] = double(i) * 0.5;
        return d;
    }();
    static const std::string text(std::size_t(kStringBytes), 's');
    switch (shape) {
    case Shape::Integers:
        // The head announces kIntegers arguments, so exactly that many integers must follow before
        // the expression is complete.
        if (TSPutFunction(link, "List", kIntegers) != 1)
            return false;
        // The largest value is 99,999 * 7 = 699,993, well inside 32 bits.
        for (int i = 0; i < kIntegers; ++i)
            if (TSPutInteger32(link, i * 7) != 1)
                return false;
        break;
    case Shape::Doubles: {
        const std::vector<unsigned char> head = packedHeader(doubles.size());
        // The packed array goes straight to the link's stream, header first and then the run of
        // numbers, whose count must equal the one in the header.
        if (tstoken::putBytes(link->stream, link->cursor.base, head.data(), std::int64_t(head.size())) != 0 ||
            TSTokenWriter::putNumbers(link->writer, link->stream, link->cursor.base, doubles.data(), 246,
                                      std::int64_t(doubles.size())) != 0)
            return false;
        break;
    }
    case Shape::String:
        if (TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(text.data()), kStringBytes) != 1)
            return false;
        break;
    }
    // Without the flush, part of the expression could still be waiting in the output when the
    // timed copy starts.
    return TSFlushOutput(link) == 1;
}

void BM_Memcpy(benchmark::State& state, Shape shape) {
    // Both vectors are filled on construction, so their pages are already touched and the loop
    // times the copy alone.
    std::vector<unsigned char> from(wireBytes(shape), 1), to(wireBytes(shape));
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        // Makes the result count as used; otherwise the compiler could drop the memcpy.
        benchmark::DoNotOptimize(to.data());
    }
}

// With toNull the destination stays null and TSCopyExpression skips the expression instead of
// copying it; the rest of the loop is shared.
void BM_Copy(benchmark::State& state, Shape shape, bool toNull) {
    TSENV environment = TSCreateEnvironment(nullptr);
    int error = 0;
    TSLINK source = TSOpenLoopbackLink(environment, &error);
    TSLINK destination = toNull ? nullptr : TSOpenLoopbackLink(environment, &error);
    for (auto _ : state) {
        state.PauseTiming();
        if (!put(source, shape)) {
            state.SkipWithError("put failed");
            // SkipWithError only marks the run as failed, so the loop has to be left explicitly.
            break;
        }
        state.ResumeTiming();
        if (TSCopyExpression(destination, source) != 1) {
            state.SkipWithError("copy failed");
            break;
        }
        state.PauseTiming();
        // Reading the copy back into NULL empties the destination for the next round and also
        // shows that a complete expression arrived. A skip leaves nothing to drain.
        if (destination != nullptr && (TSFlushOutput(destination) != 1 || TSCopyExpression(nullptr, destination) != 1)) {
            state.SkipWithError("the copy did not read back");
            break;
        }
        state.ResumeTiming();
    }
    // Ten rounds of Doubles, for example, count as 10 * 8,000,000 bytes.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(wireBytes(shape)));
    if (destination != nullptr)
        TSCloseLink(destination);
    // The links were opened in the environment, so they are closed before it is destroyed.
    TSCloseLink(source);
    TSDestroyEnvironment(environment);
}

// The second argument becomes the part of the name after the slash, as in "BM_Memcpy/Integers".
// main() looks the results up by these names, so rename both together.
BENCHMARK_CAPTURE(BM_Memcpy, Integers, Shape::Integers)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Copy, Integers, Shape::Integers, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Copy, IntegersToNull, Shape::Integers, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Memcpy, Doubles, Shape::Doubles)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Copy, Doubles, Shape::Doubles, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Copy, DoublesToNull, Shape::Doubles, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Memcpy, String, Shape::String)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Copy, String, Shape::String, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Copy, StringToNull, Shape::String, true)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each memcpy is the baseline of two rows, the copy and the skip of the same shape.
    reporter.printPairRatios({{"BM_Copy/Integers", "BM_Memcpy/Integers"},
                              {"BM_Copy/IntegersToNull", "BM_Memcpy/Integers"},
                              {"BM_Copy/Doubles", "BM_Memcpy/Doubles"},
                              {"BM_Copy/DoublesToNull", "BM_Memcpy/Doubles"},
                              {"BM_Copy/String", "BM_Memcpy/String"},
                              {"BM_Copy/StringToNull", "BM_Memcpy/String"}},
                             "the expression's wire bytes");
    return 0;
}
