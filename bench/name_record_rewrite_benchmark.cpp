// A small name record rewritten the way the record managers now do it (in
// place, then cut to length) beside the way they did before (emptied on
// opening, then written), measured in the same run in a fresh folder under
// TESSARON_TMPDIR, else /tmp (where the records live). On ext4 the
// emptied file starts a write-out at its close that the next emptying waits
// for; on tmpfs both take about the same time.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "BenchRatio.h"
#include "TSFileHandle.h"

namespace {

std::string folder;

TSSmartPointer<TSData> recordOf(int lines) {
    std::string text = "4711\n";
    for (int i = 0; i < lines; ++i)
        text += "abcde_shmffrdcon" + std::to_string(i) + ":FC\n";
    return TSData::createWithBytes(text.data(), text.size());
}

// The record shrinks and grows as names come and go.
void BM_RecordEmptiedThenWritten(benchmark::State& state) {
    const TSString path = (folder + "/emptied.rec").c_str();
    int i = 0;
    for (auto _ : state) {
        TSSmartPointer<TSData> bytes = recordOf(1 + i++ % 8);
        TSSmartPointer<TSFileHandle> out = TSFileHandle::openForWriting(path);
        out->writeData(*bytes);
        out->close();
    }
    ::unlink(path.c_str());
}
BENCHMARK(BM_RecordEmptiedThenWritten)->UseRealTime();

void BM_RecordRewrittenInPlace(benchmark::State& state) {
    const TSString path = (folder + "/in-place.rec").c_str();
    int i = 0;
    for (auto _ : state) {
        TSSmartPointer<TSData> bytes = recordOf(1 + i++ % 8);
        TSSmartPointer<TSFileHandle> out = TSFileHandle::openForRewriting(path);
        out->writeData(*bytes);
        out->truncate(std::int64_t(bytes->getTotalLength()));
        out->close();
    }
    ::unlink(path.c_str());
}
BENCHMARK(BM_RecordRewrittenInPlace)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::getenv("TESSARON_TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/record-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return 1;
    folder = pattern;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios("BM_RecordRewrittenInPlace", "one record rewrite");
    ::rmdir(folder.c_str());
    return 0;
}
