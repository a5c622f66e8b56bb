// What a reader's memory does when a peer declares more than it sends: a
// string declared as 2,000,000,003 bytes (read with TSGetStringBytes) and a
// packed array declared as 2^28 32-bit integers (TSGetInteger32Array's
// family, TSGetArrayLong), each followed by 8 bytes and the peer's close.
// Each case runs in a process of its own and prints how far its reserved
// (VmPeak) and resident (VmHWM) memory rose during the getter, beside the
// same getter on the same token declared with its true length (the
// baseline, which succeeds: error 0). In the sanitizer build VmPeak says
// little: its allocator takes large blocks from address space it reserved
// at start. A reader whose memory follows the bytes that came stays near
// the baseline; one that reserves what the peer declared rises by it.
//
// Other parts: "reads [MiB...]" times each getter (and raw data, the skips)
// on a token that has all arrived, beside a cold memcpy; "streamed
// [MiB...]" skips or reads a string that a thread sends in 1 MiB pieces over
// a SharedMemory pair; "small [count [call]]" gives processor nanoseconds per
// call on many 10-byte strings in a loopback link's input (call: one line's
// number, for a profile).
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/Tessaron/SocketPairWorld.h"
#include "ResidentMemory.h"
#include "TSLink.h"
#include "TSTokenStream.h"
#include "TSTokenWriter.h"
#include "tessaron.h"

namespace {

constexpr char kFeatures[] = "Tessaron 6 -tokens 33,98,100,102,116,118,120 -formats 1,2,3,4,5,6,7 -decoders 458752";

// A count in the wire's long form ("<digits> ").
std::string count(long long n) { return std::to_string(n) + " "; }

// A string token whose 'B' payload declares `declared` bytes and carries 8.
std::string stringToken(long long declared) {
    return "\"" + count(declared + 3) + "B~ " + std::string(8, 'x');
}

// A packed array of `declared` 32-bit integers, one level headed List, one
// run that carries two of them (8 bytes).
std::string arrayToken(long long declared) {
    const std::string head = std::string("#") + char(0x40 | 7) + "B~" + char(0x40 | 4) + "List\n";
    const std::string shape = "F" + count(declared) + head + ".";
    std::string elements = "P" + count(declared) + char(228) + std::string(8, '\x01');
    return "A" + count(declared) + "D" + count(static_cast<long long>(shape.size())) + shape + "\n" + elements;
}

struct Figures {
    long reservedKilobytes = -1, residentKilobytes = -1;
    int error = -1;
};

// One getter on `bytes` in this process: how far the peaks rose.
Figures readOnce(const std::string& bytes, bool array) {
    Figures f;
    TSENV environment = TSCreateEnvironment(nullptr);
    if (environment == nullptr || !registerSocketPairWorld(environment))
        return f;
    int peer = -1;
    TSLINK link = openSocketPairLinkOverBytes(environment, bytes, &peer);
    if (link == nullptr || TSCompleteConnectionWithFeatureString(link, kFeatures) != 1)
        return f;
    const long reserved = statusKilobytes("VmPeak"), resident = statusKilobytes("VmHWM");
    if (array) {
        void* data = nullptr;
        int64_t* dims = nullptr;
        int64_t depth = 0;
        if (TSGetArrayLong(link, &data, &dims, nullptr, &depth, 228) == 1)
            TSDisposeArrayLong(link, data, dims, nullptr, depth);
    } else {
        const unsigned char* text = nullptr;
        int n = 0;
        if (TSGetStringBytes(link, &text, &n, '?') == 1)
            TSDisposeStringBytes(link, text);
    }
    f.error = TSGetErrorCode(link);
    f.reservedKilobytes = statusKilobytes("VmPeak") - reserved;
    f.residentKilobytes = statusKilobytes("VmHWM") - resident;
    TSCloseLink(link);
    ::close(peer);
    TSDestroyEnvironment(environment);
    return f;
}

// run() in a child process, so that each case starts from fresh peaks and
// gives its memory back; the result comes back through a pipe.
template <class Result, class Run>
Result inChild(Run run) {
    int ends[2];
    if (::pipe(ends) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        Result r = run();
        (void)!::write(ends[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(ends[1]);
    Result r;
    if (child < 0 || ::read(ends[0], &r, sizeof r) != ssize_t(sizeof r))
        r = {};
    ::close(ends[0]);
    if (child > 0)
        (void)::waitpid(child, nullptr, 0);
    return r;
}

Figures inChild(const std::string& bytes, bool array) {
    return inChild<Figures>([&] { return readOnce(bytes, array); });
}

// --- Reads of what has come -------------------------------------------------

// What one timed get gives.
struct Read {
    double seconds = -1;       // processor time of the process (user and system)
    double wall = -1;          // real time
    long addedKilobytes = -1;  // resident peak over resident before the get
    long bytes = 0;            // handed out
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The process's processor time: on a shared machine the time a get waits
// for a core says nothing of the get, so the ratios are of this.
double processorTime() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Starts timing; stop() gives both times.
struct Stopwatch {
    double cpu = processorTime(), real = now();
    void stop(Read* r) const {
        r->seconds = processorTime() - cpu;
        r->wall = now() - real;
    }
};

// A copy of `bytes` bytes into pages never touched before: the floor of any
// get that hands out a new block.
Read coldMemcpy(long bytes) {
    std::vector<unsigned char> source(static_cast<std::size_t>(bytes), 'x');
    resetResidentPeak();
    const long before = statusKilobytes("VmRSS");
    const Stopwatch watch;
    void* out = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (out == MAP_FAILED)
        return {};
    std::memcpy(out, source.data(), static_cast<std::size_t>(bytes));
    Read r;
    watch.stop(&r);
    r.addedKilobytes = statusKilobytes("VmHWM") - before;
    r.bytes = bytes;
    ::munmap(out, static_cast<std::size_t>(bytes));
    return r;
}

enum Kind {
    kStringBytes,
    kStringUTF8,
    kStringUTF16,
    kStringUTF32,
    kSymbolBytes,
    kSymbolUTF8,
    kRealText,
    kArrayWhole,
    kArrayOneCall,
    kUTF8FromBytes,
    kUTF16FromUTF8,
    kUTF32FromUTF8,
    kUTF16FromUTF16,
    kSymbolUTF16FromUTF8,
    kRawData,
    kSkip,
    kCopyToNothing,
    kDiscard,
};
constexpr int kKindCount = kDiscard + 1;

// The short names KS_BENCH_KINDS chooses by (all when it is not set).
const char* kindKey(Kind k) {
    static const char* keys[] = {"bytes",     "utf8",       "utf16",       "utf32",        "symbol",
                                 "symbolutf8", "real",      "array",       "onecall",      "utf8frombytes",
                                 "utf16from8", "utf32from8", "utf16from16", "symbolutf16from8",
                                 "raw",       "skip",       "copynull",    "discard"};
    return keys[k];
}

bool chosen(Kind k) {
    const char* e = std::getenv("KS_BENCH_KINDS");
    if (e == nullptr || *e == 0)
        return true;
    const std::string list = "," + std::string(e) + ",";
    return list.find("," + std::string(kindKey(k)) + ",") != std::string::npos;
}

const char* kindName(Kind k) {
    static const char* names[] = {"string, bytes",           "string, UTF-8",          "string, UTF-16 (from bytes)",
                                  "string, UTF-32 (from bytes)", "symbol, bytes",      "symbol, UTF-8",
                                  "real number text, bytes",  "packed reals, whole",    "packed reals, one piecewise call",
                                  "string, UTF-8 (from bytes)", "string, UTF-16 (from UTF-8)",
                                  "string, UTF-32 (from UTF-8)", "string, UTF-16 (from UTF-16)",
                                  "symbol, UTF-16 (from UTF-8)", "raw data, into a new buffer",
                                  "TSSkipExpression",         "TSCopyExpression(NULL)", "TSDiscardPacket (f[text])"};
    return names[k];
}

// Characters put so that `bytes` bytes come out of the getter.
long unitsFor(Kind k, long bytes) {
    switch (k) {
    case kStringUTF16:
    case kUTF16FromUTF8:
    case kUTF16FromUTF16:
    case kSymbolUTF16FromUTF8:
        return bytes / 2 - 1;  // the byte-order mark is one unit
    case kStringUTF32:
    case kUTF32FromUTF8:
        return bytes / 4 - 1;
    case kArrayWhole:
    case kArrayOneCall:
        return bytes / 8;
    default:
        return bytes;
    }
}

// Puts the token of kind k into a loopback link and flushes it, so that
// every byte sits in the link's input before the get.
bool put(TSLINK link, Kind k, long units) {
    if (k == kArrayWhole || k == kArrayOneCall) {
        std::vector<double> values(static_cast<std::size_t>(units));
        for (long i = 0; i < units; ++i)
            values[static_cast<std::size_t>(i)] = double(i) * 0.5;
        const std::string count = std::to_string(units) + " ";
        const std::string shape = "F" + count + "#\x47" "B~\x44List\n.";
        const std::string head = "A" + count + "D" + std::to_string(shape.size()) + " " + shape + "\n";
        TSTokenWriter* writer = link->writer;
        if (!(writer->settings.features & TSFeatureRuns) || !writer->settings.runKinds.has(246 & 0x7F))
            return false;
        tstoken::putBytes(link->stream, link->cursor.base, head.data(), int64_t(head.size()));
        TSTokenWriter::putNumbers(writer, link->stream, link->cursor.base, values.data(), 246, units);
        return TSFlushOutput(link) == 1;
    }
    std::string text(static_cast<std::size_t>(units), 'x');
    int ok = 0;
    if (k == kDiscard && TSPutFunction(link, "f", 1) != 1)
        return false;
    switch (k) {
    case kUTF16FromUTF16: {
        // UTF-16 in machine order begins with the mark.
        std::vector<unsigned short> wide(static_cast<std::size_t>(units + 1), 'x');
        wide[0] = 0xFEFF;
        for (long i = 1; i < units + 1; i += 64)
            wide[static_cast<std::size_t>(i)] = 0xE9;
        ok = TSPutStringUTF16(link, wide.data(), int(wide.size()));
        break;
    }
    case kStringUTF8:
    case kSymbolUTF8:
    case kUTF16FromUTF8:
    case kUTF32FromUTF8:
    case kSymbolUTF16FromUTF8:
        // Two-byte characters among the ASCII ones, so that the text is
        // checked as UTF-8, not only copied.
        for (long i = 0; i + 1 < units; i += 64) {
            text[static_cast<std::size_t>(i)] = char(0xC3);
            text[static_cast<std::size_t>(i) + 1] = char(0xA9);
        }
        ok = k == kSymbolUTF8 || k == kSymbolUTF16FromUTF8
                 ? TSPutSymbolUTF8(link, reinterpret_cast<const unsigned char*>(text.data()), int(units))
                 : TSPutStringUTF8(link, reinterpret_cast<const unsigned char*>(text.data()), int(units));
        break;
    case kSymbolBytes:
        ok = TSPutSymbolBytes(link, reinterpret_cast<const unsigned char*>(text.data()), int(units));
        break;
    case kRealText:
        text[0] = '1';
        text[1] = '.';
        std::fill(text.begin() + 2, text.end(), '5');
        ok = TSPutRealText(link, text.c_str());
        break;
    default:
        ok = TSPutStringBytes(link, reinterpret_cast<const unsigned char*>(text.data()), int(units));
        break;
    }
    return ok == 1 && TSFlushOutput(link) == 1;
}

// One skip of kind k (a discard first reads f's head); true when it
// succeeded.
bool skipOnce(TSLINK link, Kind k) {
    if (k == kSkip)
        return TSSkipExpression(link) == 1;
    if (k == kCopyToNothing)
        return TSCopyExpression(nullptr, link) == 1;
    const char* head = nullptr;
    int n = 0;
    if (TSGetFunctionHead(link, &head, &n) != 1)
        return false;
    TSDisposeSymbolEscaped(link, head);
    return TSDiscardPacket(link) == 1;
}

// The get of kind k; the bytes it handed out, or -1.
long get(TSLINK link, Kind k, long units) {
    long bytes = -1;
    switch (k) {
    case kStringBytes:
    case kSymbolBytes:
    case kRealText: {
        const unsigned char* t = nullptr;
        int n = 0;
        const int ok = k == kSymbolBytes ? TSGetSymbolBytes(link, &t, &n, '?')
                       : k == kRealText  ? TSGetAtomTextBytes(link, &t, &n, '?')
                                         : TSGetStringBytes(link, &t, &n, '?');
        if (ok) {
            bytes = n;
            TSDisposeStringBytes(link, t);
        }
        break;
    }
    case kStringUTF8:
    case kSymbolUTF8:
    case kUTF8FromBytes: {
        const unsigned char* t = nullptr;
        int n = 0;
        const int ok = k == kSymbolUTF8 ? TSGetSymbolUTF8(link, &t, &n, nullptr) : TSGetStringUTF8(link, &t, &n, nullptr);
        if (ok) {
            bytes = n;
            TSDisposeStringUTF8(link, t);
        }
        break;
    }
    case kStringUTF16:
    case kUTF16FromUTF8:
    case kUTF16FromUTF16:
    case kSymbolUTF16FromUTF8: {
        const unsigned short* t = nullptr;
        int n = 0;
        const bool symbol = k == kSymbolUTF16FromUTF8;
        if (symbol ? TSGetSymbolUTF16(link, &t, &n, nullptr) : TSGetStringUTF16(link, &t, &n, nullptr)) {
            bytes = 2L * n;
            symbol ? TSDisposeSymbolUTF16(link, t) : TSDisposeStringUTF16(link, t);
        }
        break;
    }
    case kStringUTF32:
    case kUTF32FromUTF8: {
        const unsigned int* t = nullptr;
        int n = 0;
        if (TSGetStringUTF32(link, &t, &n)) {
            bytes = 4L * n;
            TSDisposeStringUTF32(link, t);
        }
        break;
    }
    case kArrayWhole: {
        double* data = nullptr;
        int* dims = nullptr;
        int depth = 0;
        if (TSGetArrayOfReal64(link, &data, &dims, nullptr, &depth)) {
            bytes = depth == 1 ? 8L * dims[0] : -1;
            TSDisposeArrayOfReal64(link, data, dims, nullptr, depth);
        }
        break;
    }
    case kArrayOneCall: {
        // The caller's buffer is part of what the get adds: its pages are
        // first touched by the get.
        auto* buffer = static_cast<double*>(std::malloc(static_cast<std::size_t>(units) * 8));
        TSArrayCursor cursor;
        if (buffer != nullptr && TSGetArrayShape(link, &cursor) && cursor.elementsLeft == units &&
            TSGetArrayNumbersReal64(link, &cursor, buffer, units))
            bytes = 8L * units;
        std::free(buffer);
        break;
    }
    case kRawData: {
        // As above: the pages of the buffer are first touched by the get.
        // The payload is the text and the 3 bytes that name its form.
        const int size = int(units) + 3;
        int got = 0;
        if (TSNextRawTokenKind(link) == 0)
            break;
        auto* buffer = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size)));
        if (buffer != nullptr && TSGetRawData(link, buffer, size, &got) == 1 && got == size)
            bytes = size;
        std::free(buffer);
        break;
    }
    case kSkip:
    case kCopyToNothing:
    case kDiscard:
        bytes = skipOnce(link, k) ? units : -1;
        break;
    }
    return bytes;
}

// One timed get of kind k handing out `bytes` bytes, in this process.
Read readArrived(Kind k, long bytes) {
    Read r;
    TSENV environment = TSCreateEnvironment(nullptr);
    int error = 0;
    TSLINK link = environment != nullptr ? TSOpenLoopbackLink(environment, &error) : nullptr;
    const long units = unitsFor(k, bytes);
    if (link != nullptr && put(link, k, units)) {
        resetResidentPeak();
        const long before = statusKilobytes("VmRSS");
        const Stopwatch watch;
        r.bytes = get(link, k, units);
        watch.stop(&r);
        r.addedKilobytes = statusKilobytes("VmHWM") - before;
    }
    if (link != nullptr)
        TSCloseLink(link);
    if (environment != nullptr)
        TSDestroyEnvironment(environment);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

void reportReads(const std::vector<long>& mebibytes) {
    const char* e = std::getenv("KS_BENCH_REPEATS");
    const int repeats = std::max(1, e != nullptr ? std::atoi(e) : 3);
    std::printf("%-34s %5s | %8s %8s %8s | %8s %6s\n", "get, all bytes in the input", "MiB", "cpu s", "/memcpy",
                "real s", "+MiB", "/data");
    for (long mib : mebibytes) {
        const long bytes = mib << 20;
        // The median of the repeats; memory is the same in each.
        auto measure = [&](auto run) {
            std::vector<double> cpu, real;
            Read r;
            for (int i = 0; i < repeats; ++i) {
                r = inChild<Read>(run);
                cpu.push_back(r.seconds);
                real.push_back(r.wall);
            }
            r.seconds = median(cpu);
            r.wall = median(real);
            return r;
        };
        const Read copy = measure([&] { return coldMemcpy(bytes); });
        auto line = [&](const char* what, const Read& r) {
            const double data = double(r.bytes) / double(1 << 20);
            std::printf("%-34s %5ld | %8.4f %8.2f %8.4f | %8.1f %6.2f\n", what, mib, r.seconds,
                        r.seconds / copy.seconds, r.wall, r.addedKilobytes / 1024.0, r.addedKilobytes / 1024.0 / data);
        };
        line("cold memcpy", copy);
        for (int i = 0; i < kKindCount; ++i) {
            const Kind k = static_cast<Kind>(i);
            if (!chosen(k))
                continue;
            const Read r = measure([&] { return readArrived(k, bytes); });
            if (r.bytes < 0)
                std::printf("%-34s %5ld | failed\n", kindName(k), mib);
            else
                line(kindName(k), r);
        }
        std::fflush(stdout);
    }
}

// --- A string that streams in while it is skipped -----------------------------

// Two connected links of `protocol` ("SharedMemory" unless KS_BENCH_PROTOCOL
// names another), or false.
bool openPair(TSENV environment, TSLINK* link, TSLINK* peer) {
    const char* p = std::getenv("KS_BENCH_PROTOCOL");
    const std::string protocol = p != nullptr && *p != 0 ? p : "SharedMemory";
    int error = 0;
    *peer = nullptr;
    *link = TSOpenLinkFromString(environment, ("-linkcreate -linkprotocol " + protocol).c_str(), &error);
    if (*link == nullptr)
        return false;
    const std::string connect = "-linkconnect -linkprotocol " + protocol + " -linkname " + TSGetLinkName(*link);
    *peer = TSOpenLinkFromString(environment, connect.c_str(), &error);
    bool connected = false;
    if (*peer != nullptr) {
        std::thread completing([other = *peer] { (void)TSCompleteConnection(other); });
        connected = TSCompleteConnection(*link) == 1;
        completing.join();
    }
    return connected;
}

// A string of `bytes` bytes sent by a thread in pieces of 1 MiB (each
// flushed) while this thread skips it (kind k) or reads it
// (kStringBytes): the time from the first byte and how far the resident
// peak rose.
Read streamedOnce(Kind k, long bytes) {
    Read r;
    TSENV environment = TSCreateEnvironment(nullptr);
    TSLINK link = nullptr, peer = nullptr;
    if (environment == nullptr || !openPair(environment, &link, &peer))
        return r;
    const long piece = 1L << 20;
    const std::string chunk(static_cast<std::size_t>(piece), 'x');
    resetResidentPeak();
    const long before = statusKilobytes("VmRSS");
    const Stopwatch watch;
    std::thread sending([&] {
        bool ok = (k != kDiscard || TSPutFunction(peer, "f", 1) == 1) && TSPutTokenKind(peer, '"') == 1 &&
                  TSPutTokenLength(peer, int(bytes + 3)) == 1 &&
                  TSPutTokenBytes(peer, reinterpret_cast<const unsigned char*>("B~ "), 3) == 1;
        for (long sent = 0; ok && sent < bytes; sent += piece)
            ok = TSPutTokenBytes(peer, reinterpret_cast<const unsigned char*>(chunk.data()),
                                 int(std::min(piece, bytes - sent))) == 1 &&
                 TSFlushOutput(peer) == 1;
        ok = ok && TSPutInteger32(peer, 7) == 1 && TSFlushOutput(peer) == 1;
        if (!ok)
            std::fprintf(stderr, "sending failed: error %d\n", TSGetErrorCode(peer));
    });
    bool done = false;
    if (k == kStringBytes) {
        const unsigned char* t = nullptr;
        int n = 0;
        done = TSGetStringBytes(link, &t, &n, '?') == 1 && n >= bytes;
        if (done)
            TSDisposeStringBytes(link, t);
    } else {
        done = skipOnce(link, k);
    }
    int after = 0;
    done = done && TSGetInt32(link, &after) == 1 && after == 7;
    watch.stop(&r);
    r.addedKilobytes = statusKilobytes("VmHWM") - before;
    r.bytes = done ? bytes : -1;
    sending.join();
    TSCloseLink(peer);
    TSCloseLink(link);
    TSDestroyEnvironment(environment);
    return r;
}

void reportStreamed(const std::vector<long>& mebibytes) {
    std::printf("%-34s %5s | %8s %8s | %8s\n", "a string streaming in, 1 MiB pieces", "MiB", "cpu s", "real s",
                "+MiB");
    for (long mib : mebibytes) {
        for (Kind k : {kSkip, kDiscard, kCopyToNothing, kStringBytes}) {
            if (!chosen(k))
                continue;
            const Read r = inChild<Read>([&] { return streamedOnce(k, mib << 20); });
            if (r.bytes < 0)
                std::printf("%-34s %5ld | failed\n", k == kStringBytes ? "TSGetStringBytes" : kindName(k), mib);
            else
                std::printf("%-34s %5ld | %8.4f %8.4f | %8.1f\n", k == kStringBytes ? "TSGetStringBytes" : kindName(k),
                            mib, r.seconds, r.wall, r.addedKilobytes / 1024.0);
        }
        std::fflush(stdout);
    }
}

// --- Small calls -------------------------------------------------------------

// Processor nanoseconds per call of `call` on `count` strings of 10 bytes
// (or 32-bit integers) that all sit in a loopback link's input: the median
// of five runs.
double smallCallNanoseconds(int what, int count) {
    std::vector<double> runs;
    for (int round = 0; round < 5; ++round) {
        TSENV environment = TSCreateEnvironment(nullptr);
        int error = 0;
        TSLINK link = environment != nullptr ? TSOpenLoopbackLink(environment, &error) : nullptr;
        if (link == nullptr)
            return -1;
        const unsigned char ten[] = "abcdefghij";
        bool ok = true;
        for (int i = 0; ok && i < count; ++i)
            ok = (what == 9 ? TSPutInteger32(link, i) : TSPutStringBytes(link, ten, 10)) == 1;
        ok = ok && TSFlushOutput(link) == 1;
        const double start = processorTime();
        for (int i = 0; ok && i < count; ++i) {
            int n = 0;
            switch (what) {
            case 0: ok = TSSkipExpression(link) == 1; break;
            case 1: ok = TSCopyExpression(nullptr, link) == 1; break;
            case 2: {
                const unsigned char* t = nullptr;
                ok = TSGetStringBytes(link, &t, &n, '?') == 1;
                if (ok) TSDisposeStringBytes(link, t);
                break;
            }
            case 3: {
                const unsigned char* t = nullptr;
                ok = TSGetStringUTF8(link, &t, &n, nullptr) == 1;
                if (ok) TSDisposeStringUTF8(link, t);
                break;
            }
            case 4: {
                const unsigned short* t = nullptr;
                ok = TSGetStringUTF16(link, &t, &n, nullptr) == 1;
                if (ok) TSDisposeStringUTF16(link, t);
                break;
            }
            case 5: {
                const unsigned int* t = nullptr;
                ok = TSGetStringUTF32(link, &t, &n) == 1;
                if (ok) TSDisposeStringUTF32(link, t);
                break;
            }
            case 6: {
                const char* t = nullptr;
                ok = TSGetStringEscaped(link, &t) == 1;
                if (ok) TSDisposeStringEscaped(link, t);
                break;
            }
            case 7: {
                unsigned char buffer[16];
                ok = TSNextRawTokenKind(link) != 0 && TSGetRawData(link, buffer, 13, &n) == 1 && n == 13;
                break;
            }
            case 8: {
                unsigned char buffer[16];
                int64_t left = 0, written = 0;
                ok = TSGetCharactersBytes(link, &left, buffer, 16, &written) == 1;
                break;
            }
            default: ok = TSGetInt32(link, &n) == 1; break;
            }
        }
        const double seconds = processorTime() - start;
        TSCloseLink(link);
        TSDestroyEnvironment(environment);
        if (!ok)
            return -1;
        runs.push_back(seconds * 1e9 / count);
    }
    return median(runs);
}

void reportSmall(int count, int only) {
    const char* names[] = {"TSSkipExpression",   "TSCopyExpression(NULL)", "TSGetStringBytes", "TSGetStringUTF8",
                           "TSGetStringUTF16",   "TSGetStringUTF32",       "TSGetStringEscaped",
                           "TSGetRawData (and the kind)", "TSGetCharactersBytes", "TSGetInt32"};
    std::printf("%d small tokens in a loopback link's input, processor ns per call (median of 5)\n", count);
    for (int what = 0; what < 10; ++what)
        if (only < 0 || only == what)
            std::printf("%-34s %8.1f\n", names[what], smallCallNanoseconds(what, count));
    std::fflush(stdout);
}

void report(const char* what, const Figures& declared, const Figures& baseline) {
    std::printf("%-40s reserved +%8ld kB, resident +%8ld kB (error %d) | true length: reserved +%6ld kB, "
                "resident +%6ld kB (error %d)\n",
                what, declared.reservedKilobytes, declared.residentKilobytes, declared.error,
                baseline.reservedKilobytes, baseline.residentKilobytes, baseline.error);
}

void reportDeclared() {
    report("string declared 2,000,000,000 B, 8 sent", inChild(stringToken(2000000000LL), false),
           inChild(stringToken(8) + "\n", false));
    report("Integer32 array declared 2^28, 2 sent", inChild(arrayToken(1LL << 28), true),
           inChild(arrayToken(2) + "\n", true));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string part = argc > 1 ? argv[1] : "";
    if (part.empty() || part == "declared")
        reportDeclared();
    if (part.empty() || part == "reads") {
        std::vector<long> sizes;
        for (int i = 2; i < argc; ++i)
            sizes.push_back(std::atol(argv[i]));
        if (sizes.empty())
            sizes = {64, 256, 1024};
        reportReads(sizes);
    }
    if (part == "streamed") {
        std::vector<long> sizes;
        for (int i = 2; i < argc; ++i)
            sizes.push_back(std::atol(argv[i]));
        reportStreamed(sizes.empty() ? std::vector<long>{256, 1024} : sizes);
    }
    if (part == "small")
        reportSmall(argc > 2 ? std::atoi(argv[2]) : 100000, argc > 3 ? std::atoi(argv[3]) : -1);
    return 0;
}
