// One read path of the link library, timed in this process: a getter form
// (strings, symbols, a real's text, raw data, packed arrays, numbers), a
// skip, a discard or a copy, on large tokens (`mebibytes` MiB) or on many
// small ones (`calls` calls of 10-byte texts or single numbers), with the
// bytes all in the input before the get ("whole", a loopback link), arriving
// in pieces from a writer thread ("pieces", an in-process pair), or arriving
// in pieces to a reader whose yield function backs out at every ask and
// which then makes the same call again ("paused").
//
// The program sees only the public header, so the same source builds
// against the library of an earlier commit: bench/compare_reads.sh builds
// both and runs them in turns. A function the library does not have makes
// its rows "n/a" (the functions a row needs are weak references, and the
// script links the whole library and defines KS_READS_WEAK).
//
//   read_paths_benchmark list                      the rows, one a line
//   read_paths_benchmark run ROW MEBIBYTES CALLS   one line of figures:
//     <row> cpu <s> wall <s> added_kib <k> bytes <n> retries <n>
//     <row> n/a <missing function>
//     <row> failed <what> error <n>
// CPU time is this thread's (the reader's; the writer thread is not in it),
// memory the resident peak over the resident size just before the get.
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ResidentMemory.h"
#include "tessaron.h"

// Built by compare_reads.py (KS_READS_WEAK, the whole archive linked),
// every function a row may lack at an earlier commit is a weak reference:
// its address is null there. The project's own build links them as usual.
#define KS_PRAGMA(text) _Pragma(#text)
#ifdef KS_READS_WEAK
#define KS_WEAK(f) KS_PRAGMA(weak f)
#else
#define KS_WEAK(f)
#endif
#define KS_READ_FUNCTIONS(X)                                                                                    \
    X(TSGetStringBytes) X(TSGetStringUTF8) X(TSGetStringUTF16) X(TSGetStringUTF32) X(TSGetStringUCS2)         \
    X(TSGetStringEscaped) X(TSGetSymbolBytes) X(TSGetSymbolUTF8) X(TSGetAtomTextBytes)                        \
    X(TSGetCharactersBytes) X(TSGetCharactersUTF8) X(TSGetCharactersUTF16) X(TSGetCharactersUTF32)            \
    X(TSGetCharactersEscaped) X(TSGetRawData) X(TSNextRawTokenKind) X(TSNextTokenKind) X(TSSkipExpression) X(TSDiscardPacket)    \
    X(TSSkipToRemainingCount) X(TSNextPacket) X(TSCopyExpression) X(TSGetArrayOfReal64) X(TSGetArrayShape)    \
    X(TSGetArrayNumbersReal64) X(TSGetInt32) X(TSGetInt64) X(TSGetReal64) X(TSGetReal64List)
KS_READ_FUNCTIONS(KS_WEAK)

namespace {

// --- Measuring ---------------------------------------------------------------

double clockSeconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Figures {
    double cpu = 0, wall = 0;
    long addedKilobytes = 0;
    long long bytes = 0;  // handed out (or passed, for skips and copies)
    long retries = 0;     // calls made again after a back-out
};

// Starts the clocks and the resident peak; stop() fills the figures.
class Meter {
public:
    Meter() {
        resetResidentPeak();
        resident = statusKilobytes("VmRSS");
        cpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
        wall = clockSeconds(CLOCK_MONOTONIC);
    }
    void stop(Figures* f) const {
        f->cpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
        f->wall = clockSeconds(CLOCK_MONOTONIC) - wall;
        f->addedKilobytes = statusKilobytes("VmHWM") - resident;
    }

private:
    long resident = 0;
    double cpu = 0, wall = 0;
};

// --- What the writer sends -----------------------------------------------

enum class Mode { Whole, Pieces, Paused };

enum class Source {
    Text,     // a string token of Latin-1 characters (one in 64 is e-acute)
    Symbol,   // a symbol token of ASCII letters
    Real,     // a real number's text: 1.555...
    Packet,   // ReturnPacket[the string]
    Array,    // a packed array of 64-bit reals
    Int32,    // (small only) 32-bit integers
    Int64,    // (small only) 64-bit integers
    Real64,   // (small only) 64-bit reals
};

constexpr int kSmallBytes = 10;         // characters of a small text
constexpr int kSmallElements = 10;      // elements of a small array
constexpr long kLargePiece = 1L << 20;  // bytes of a large token sent at once
constexpr long kSmallPiece = 4096;      // small expressions sent at once

std::vector<unsigned char> latin1(long n, Source source) {
    std::vector<unsigned char> text(static_cast<std::size_t>(n), 'x');
    if (source == Source::Real) {
        std::fill(text.begin(), text.end(), '5');
        text[0] = '1';
        if (n > 1)
            text[1] = '.';
    } else if (source != Source::Symbol) {
        for (long i = 63; i < n; i += 64)
            text[static_cast<std::size_t>(i)] = 0xE9;
    }
    return text;
}

// A count in the wire's long form.
std::string wireCount(long long n) { return std::to_string(n) + " "; }

// The shape of a list of n elements headed List, as a 'D' token carries it.
std::string listShape(long long n) {
    const std::string head = std::string("#") + char(0x40 | 7) + "B~" + char(0x40 | 4) + "List\n";
    return "F" + wireCount(n) + head + ".";
}

// Puts and flushes; what a writer does between pieces.
class Writer {
public:
    explicit Writer(TSLINK link) : link(link) {}
    bool ok() const { return good; }
    void check(int result) { good = good && result == 1; }

    // The start of a token given by hand: its kind and payload length.
    void open(int kind, long length) {
        check(TSPutTokenKind(link, kind));
        check(TSPutTokenLength(link, int(length)));
    }
    void bytes(const unsigned char* p, long n) { check(TSPutTokenBytes(link, p, int(n))); }
    // A packed array's count and shape; its elements follow one token each.
    void arrayHead(long long n) {
        const std::string shape = listShape(n);
        check(TSPutTokenKind(link, 'A'));
        check(TSPutArgCount(link, int(n)));
        open('D', long(shape.size()));
        bytes(reinterpret_cast<const unsigned char*>(shape.data()), long(shape.size()));
    }
    void function(const char* head, int argc) { check(TSPutFunction(link, head, argc)); }
    void endPacket() { check(TSEndPacket(link)); }
    void int32(int v) { check(TSPutInt32(link, v)); }
    void int64(int64_t v) { check(TSPutInt64(link, v)); }
    void real64(double v) { check(TSPutReal64(link, v)); }
    void flush() { check(TSFlushOutput(link)); }

private:
    TSLINK link;
    bool good = true;
};

// --- The two ends ------------------------------------------------------------

// Pieces handed from the writer thread to the reader: the writer sends one
// piece, then waits until the reader has asked its yield function (it found
// nothing to read) before it sends the next, so that the reader meets every
// piece's end.
class Pacing {
public:
    void asked() {
        std::lock_guard<std::mutex> hold(lock);
        ++permits;
        changed.notify_all();
    }
    // A reader that waits without asking is not waited for long.
    void waitForAsk() {
        std::unique_lock<std::mutex> hold(lock);
        if (changed.wait_for(hold, std::chrono::milliseconds(50), [&] { return permits > 0; }))
            --permits;
    }
    void sent(bool last) {
        std::lock_guard<std::mutex> hold(lock);
        ++piecesSent;
        done = done || last;
        changed.notify_all();
    }
    long snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return piecesSent;
    }
    // After a back-out: until a piece came after `seen`, or the last one.
    // False once every piece has been sent for 3 s and the reader still
    // backs out: it will never finish.
    bool waitForPiece(long seen) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::seconds(1), [&] { return piecesSent > seen || done; });
        if (!done)
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (doneAt == std::chrono::steady_clock::time_point())
            doneAt = now;
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return now - doneAt < std::chrono::seconds(3);
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    long permits = 0, piecesSent = 0;
    bool done = false;
    std::chrono::steady_clock::time_point doneAt;
};

Pacing* pacing = nullptr;
int backOutAnswer = 0;  // 1 in the paused mode

int yieldFunction(void*, TSYieldRecord*) {
    if (pacing != nullptr)
        pacing->asked();
    return backOutAnswer;
}

struct Ends {
    TSENV environment = nullptr;
    TSLINK reader = nullptr, writer = nullptr, destination = nullptr;
    Mode mode = Mode::Whole;
    long retries = 0;
    bool stuck = false;  // backed out again and again after the last piece
};

// Whole: one loopback link, read after everything is flushed. Pieces and
// paused: an in-process pair agreed on the loopback's features, so that the
// bytes on the wire are the same in all three modes.
bool open(Ends* e, Mode mode, bool withDestination) {
    e->mode = mode;
    e->environment = TSCreateEnvironment(nullptr);
    if (e->environment == nullptr)
        return false;
    int error = 0;
    if (withDestination && (e->destination = TSOpenLoopbackLink(e->environment, &error)) == nullptr)
        return false;
    TSLINK loopback = TSOpenLoopbackLink(e->environment, &error);
    if (loopback == nullptr)
        return false;
    if (mode == Mode::Whole) {
        e->reader = e->writer = loopback;
        return true;
    }
    char features[1024];
    const bool known = TSLinkFeatureString(loopback, features, sizeof features) == 0;
    TSCloseLink(loopback);
    if (!known)
        return false;
    e->reader = TSOpenLinkFromString(e->environment, "-linkcreate -linkprotocol IntraProcess", &error);
    if (e->reader == nullptr)
        return false;
    const std::string connect = std::string("-linkconnect -linkprotocol IntraProcess -linkname ") +
                                TSGetLinkName(e->reader);
    e->writer = TSOpenLinkFromString(e->environment, connect.c_str(), &error);
    if (e->writer == nullptr)
        return false;
    int other = 0;
    std::thread completing([&] { other = TSCompleteConnectionWithFeatureString(e->writer, features); });
    const int own = TSCompleteConnectionWithFeatureString(e->reader, features);
    completing.join();
    return own == 1 && other == 1 && TSSetDeviceYieldFunction(e->reader, yieldFunction) == 1;
}

void close(Ends* e) {
    if (e->writer != nullptr && e->writer != e->reader)
        TSCloseLink(e->writer);
    if (e->reader != nullptr)
        TSCloseLink(e->reader);
    if (e->destination != nullptr)
        TSCloseLink(e->destination);
    if (e->environment != nullptr)
        TSDestroyEnvironment(e->environment);
}

// One library call on the reader; paused, a back-out is cleared and the
// same call made again once the next piece has come.
bool call(Ends* e, const std::function<int()>& get) {
    for (;;) {
        const long seen = pacing != nullptr ? pacing->snapshot() : 0;
        if (get() != 0)
            return true;
        const int error = TSGetErrorCode(e->reader);
        if (e->mode != Mode::Paused || (error != 52 && error != 25) || TSRecoverFromError(e->reader) != 1)
            return false;
        ++e->retries;
        if (!pacing->waitForPiece(seen)) {
            e->stuck = true;
            return false;
        }
    }
}

// --- Sending -------------------------------------------------------------

// Sends the source's expressions as `pieces` calls of send(i), flushing
// after each: at once when whole, else from a thread, paced by the reader.
class Sender {
public:
    Sender(Ends* e, long pieces, std::function<void(Writer&, long)> send) : ends(e) {
        if (e->mode == Mode::Whole) {
            Writer w(e->writer);
            for (long i = 0; i < pieces; ++i)
                send(w, i);
            w.flush();
            good = w.ok();
            return;
        }
        pacing = &pace;
        backOutAnswer = e->mode == Mode::Paused ? 1 : 0;
        thread = std::thread([this, pieces, send] {
            Writer w(ends->writer);
            for (long i = 0; i < pieces && w.ok(); ++i) {
                if (i > 0)
                    pace.waitForAsk();
                send(w, i);
                w.flush();
                pace.sent(i + 1 == pieces);
            }
            pace.sent(true);
            good = w.ok();
        });
    }
    bool finish() {
        if (thread.joinable())
            thread.join();
        pacing = nullptr;
        return good;
    }
    ~Sender() { finish(); }

private:
    Ends* ends;
    Pacing pace;
    std::thread thread;
    bool good = true;
};

// --- Rows ------------------------------------------------------------------

using Reader = std::function<long long(Ends*, long count, long units)>;  // bytes, or -1

struct Path {
    const char* key;
    Source source;
    bool large, small;
    std::vector<std::pair<const char*, const void*>> needs;
    Reader read;
    bool destination = false;
};

// Whole texts: get, count the bytes handed out, dispose.
template <class Unit, class Get, class Dispose>
Reader wholeText(Get get, Dispose dispose) {
    return [get, dispose](Ends* e, long count, long) -> long long {
        long long total = 0;
        for (long i = 0; i < count; ++i) {
            const Unit* text = nullptr;
            int n = 0;
            if (!call(e, [&] { return get(e->reader, &text, &n); }))
                return -1;
            total += (long long)n * (long long)sizeof(Unit);
            dispose(e->reader, text);
        }
        return total;
    };
}

// Partial readers into a 64 KiB buffer until the text is done (a call that
// gives 0 and 0).
template <class Unit, class Count, class Get>
Reader partialText(Get get) {
    return [get](Ends* e, long count, long) -> long long {
        std::vector<Unit> buffer(65536 / sizeof(Unit));
        long long total = 0;
        for (long i = 0; i < count; ++i) {
            // A done text stays the current one until the next is asked for.
            if (i > 0 && !call(e, [&] { return TSNextTokenKind(e->reader); }))
                return -1;
            Count left = 1, written = 0;
            do {
                if (!call(e, [&] { return get(e->reader, &left, buffer.data(), Count(buffer.size()), &written); }))
                    return -1;
                total += (long long)written * (long long)sizeof(Unit);
            } while (left != 0 || written != 0);
        }
        return total;
    };
}

// Raw payload bytes of each token until a call gives none, `step` bytes a
// call (0: into a fresh buffer that holds the whole payload, asking for all
// of it in each call). A text's payload is its characters in the wire's
// form with a few bytes in front: an e-acute in 64 characters makes it at
// most 1/16 larger.
Reader rawData(long step) {
    return [step](Ends* e, long count, long units) -> long long {
        long long total = 0;
        const long room = step > 0 ? step : units + units / 16 + 64;
        std::vector<unsigned char> reused(static_cast<std::size_t>(step > 0 ? step : 0));
        for (long i = 0; i < count; ++i) {
            if (!call(e, [&] { return TSNextRawTokenKind(e->reader); }))
                return -1;
            unsigned char* fresh = step > 0 ? nullptr : static_cast<unsigned char*>(std::malloc(std::size_t(room)));
            long taken = 0;
            for (int got = 1; got > 0;) {
                got = 0;
                unsigned char* into = step > 0 ? reused.data() : fresh + taken;
                const long ask = step > 0 ? step : room - taken;
                if (ask <= 0 || !call(e, [&] { return TSGetRawData(e->reader, into, int(ask), &got); })) {
                    std::free(fresh);
                    return -1;
                }
                taken += got;
            }
            std::free(fresh);
            total += taken;
        }
        return total;
    };
}

// One call an expression; the bytes it passed are its units of `unitBytes`.
Reader each(const std::function<int(Ends*)>& one, long long unitBytes) {
    return [one, unitBytes](Ends* e, long count, long units) -> long long {
        for (long i = 0; i < count; ++i)
            if (!call(e, [&] { return one(e); }))
                return -1;
        return unitBytes * units * count;
    };
}

Reader packetThen(const std::function<int(TSLINK)>& rest) {
    return [rest](Ends* e, long count, long units) -> long long {
        for (long i = 0; i < count; ++i) {
            if (!call(e, [&] { return TSNextPacket(e->reader) == 3 ? 1 : 0; }) ||
                !call(e, [&] { return rest(e->reader); }))
                return -1;
        }
        return (long long)units * count;
    };
}

// Packed reals: the elements in one call, or `step` elements a call.
Reader arrayNumbers(long step) {
    return [step](Ends* e, long count, long units) -> long long {
        double* buffer = static_cast<double*>(std::malloc(std::size_t(units) * 8));
        long long total = 0;
        for (long i = 0; i < count && buffer != nullptr; ++i) {
            TSArrayCursor cursor;
            if (!call(e, [&] { return TSGetArrayShape(e->reader, &cursor); }) || cursor.elementsLeft != units) {
                std::free(buffer);
                return -1;
            }
            for (long at = 0; at < units;) {
                const long n = step > 0 ? std::min(step, units - at) : units - at;
                if (!call(e, [&] { return TSGetArrayNumbersReal64(e->reader, &cursor, buffer + at, n); })) {
                    std::free(buffer);
                    return -1;
                }
                at += n;
            }
            total += 8LL * units;
        }
        std::free(buffer);
        return total;
    };
}

#define KS_FN(f) \
    std::pair<const char*, const void*> { #f, reinterpret_cast<const void*>(&f) }

const std::vector<Path>& paths() {
    using UC = unsigned char;
    using US = unsigned short;
    using UI = unsigned int;
    static const std::vector<Path> all = {
        {"string bytes", Source::Text, true, true, {KS_FN(TSGetStringBytes)},
         wholeText<UC>([](TSLINK l, const UC** t, int* n) { return TSGetStringBytes(l, t, n, '?'); },
                       TSDisposeStringBytes)},
        {"string UTF-8", Source::Text, true, true, {KS_FN(TSGetStringUTF8)},
         wholeText<UC>([](TSLINK l, const UC** t, int* n) { return TSGetStringUTF8(l, t, n, nullptr); },
                       TSDisposeStringUTF8)},
        {"string UTF-16", Source::Text, true, true, {KS_FN(TSGetStringUTF16)},
         wholeText<US>([](TSLINK l, const US** t, int* n) { return TSGetStringUTF16(l, t, n, nullptr); },
                       TSDisposeStringUTF16)},
        {"string UTF-32", Source::Text, true, true, {KS_FN(TSGetStringUTF32)},
         wholeText<UI>([](TSLINK l, const UI** t, int* n) { return TSGetStringUTF32(l, t, n); },
                       TSDisposeStringUTF32)},
        {"string UCS-2", Source::Text, true, true, {KS_FN(TSGetStringUCS2)},
         wholeText<US>([](TSLINK l, const US** t, int* n) { return TSGetStringUCS2(l, t, n); },
                       TSDisposeStringUCS2)},
        {"string escaped", Source::Text, true, true, {KS_FN(TSGetStringEscaped)},
         wholeText<char>(
             [](TSLINK l, const char** t, int* n) {
                 const int ok = TSGetStringEscaped(l, t);
                 *n = ok ? int(std::strlen(*t)) : 0;
                 return ok;
             },
             TSDisposeStringEscaped)},
        {"symbol bytes", Source::Symbol, true, true, {KS_FN(TSGetSymbolBytes)},
         wholeText<UC>([](TSLINK l, const UC** t, int* n) { return TSGetSymbolBytes(l, t, n, '?'); },
                       TSDisposeSymbolBytes)},
        {"symbol UTF-8", Source::Symbol, true, true, {KS_FN(TSGetSymbolUTF8)},
         wholeText<UC>([](TSLINK l, const UC** t, int* n) { return TSGetSymbolUTF8(l, t, n, nullptr); },
                       TSDisposeSymbolUTF8)},
        {"real text bytes", Source::Real, true, true, {KS_FN(TSGetAtomTextBytes)},
         wholeText<UC>([](TSLINK l, const UC** t, int* n) { return TSGetAtomTextBytes(l, t, n, '?'); },
                       TSDisposeStringBytes)},
        {"characters bytes", Source::Text, true, true, {KS_FN(TSGetCharactersBytes)},
         partialText<UC, int64_t>(TSGetCharactersBytes)},
        {"characters UTF-8", Source::Text, true, true, {KS_FN(TSGetCharactersUTF8)},
         partialText<UC, int>(TSGetCharactersUTF8)},
        {"characters UTF-16", Source::Text, true, false, {KS_FN(TSGetCharactersUTF16)},
         partialText<US, int>(TSGetCharactersUTF16)},
        {"characters UTF-32", Source::Text, true, false, {KS_FN(TSGetCharactersUTF32)},
         partialText<UI, int>(TSGetCharactersUTF32)},
        {"characters escaped", Source::Text, true, false, {KS_FN(TSGetCharactersEscaped)},
         partialText<char, int64_t>(TSGetCharactersEscaped)},
        {"raw data, one call", Source::Text, true, true, {KS_FN(TSNextRawTokenKind), KS_FN(TSGetRawData)},
         rawData(0)},
        {"raw data, 64 KiB calls", Source::Text, true, false, {KS_FN(TSNextRawTokenKind), KS_FN(TSGetRawData)},
         rawData(65536)},
        {"skip", Source::Text, true, true, {KS_FN(TSSkipExpression)},
         each([](Ends* e) { return TSSkipExpression(e->reader); }, 1)},
        {"copy to NULL", Source::Text, true, true, {KS_FN(TSCopyExpression)},
         each([](Ends* e) { return TSCopyExpression(nullptr, e->reader); }, 1)},
        {"copy to a link", Source::Text, true, true, {KS_FN(TSCopyExpression)},
         each([](Ends* e) { return TSCopyExpression(e->destination, e->reader); }, 1), true},
        {"discard packet", Source::Packet, true, true, {KS_FN(TSNextPacket), KS_FN(TSDiscardPacket)},
         packetThen(TSDiscardPacket)},
        {"skip to count 0", Source::Packet, true, false, {KS_FN(TSNextPacket), KS_FN(TSSkipToRemainingCount)},
         packetThen([](TSLINK l) { return TSSkipToRemainingCount(l, 0); })},
        {"packed reals, whole", Source::Array, true, true, {KS_FN(TSGetArrayOfReal64)},
         [](Ends* e, long count, long units) -> long long {
             for (long i = 0; i < count; ++i) {
                 double* data = nullptr;
                 int* dims = nullptr;
                 int depth = 0;
                 if (!call(e, [&] { return TSGetArrayOfReal64(e->reader, &data, &dims, nullptr, &depth); }))
                     return -1;
                 TSDisposeArrayOfReal64(e->reader, data, dims, nullptr, depth);
             }
             return 8LL * units * count;
         }},
        {"packed reals, list", Source::Array, true, true, {KS_FN(TSGetReal64List)},
         [](Ends* e, long count, long units) -> long long {
             for (long i = 0; i < count; ++i) {
                 double* data = nullptr;
                 int n = 0;
                 if (!call(e, [&] { return TSGetReal64List(e->reader, &data, &n); }))
                     return -1;
                 TSDisposeReal64List(e->reader, data);
             }
             return 8LL * units * count;
         }},
        {"packed reals, one piecewise call", Source::Array, true, true,
         {KS_FN(TSGetArrayShape), KS_FN(TSGetArrayNumbersReal64)}, arrayNumbers(0)},
        {"packed reals, 8192 a call", Source::Array, true, false,
         {KS_FN(TSGetArrayShape), KS_FN(TSGetArrayNumbersReal64)}, arrayNumbers(8192)},
        {"skip packed reals", Source::Array, true, true, {KS_FN(TSSkipExpression)},
         each([](Ends* e) { return TSSkipExpression(e->reader); }, 8)},
        {"int32", Source::Int32, false, true, {KS_FN(TSGetInt32)},
         each([](Ends* e) { int v; return TSGetInt32(e->reader, &v); }, 1)},
        {"int64", Source::Int64, false, true, {KS_FN(TSGetInt64)},
         each([](Ends* e) { int64_t v; return TSGetInt64(e->reader, &v); }, 1)},
        {"real64", Source::Real64, false, true, {KS_FN(TSGetReal64)},
         each([](Ends* e) { double v; return TSGetReal64(e->reader, &v); }, 1)},
        {"skip int32", Source::Int32, false, true, {KS_FN(TSSkipExpression)},
         each([](Ends* e) { return TSSkipExpression(e->reader); }, 1)},
    };
    return all;
}

// The bytes, units and expressions of a row; its sending in pieces.
struct Plan {
    long count = 1;   // expressions read
    long units = 0;   // characters, bytes or elements of each
    long pieces = 1;  // flushes
    std::function<void(Writer&, long)> send;
};

int tokenKind(Source s) { return s == Source::Symbol ? '#' : s == Source::Real ? '*' : '"'; }

// One small expression of the source.
void sendSmall(Writer& w, Source s, const std::vector<unsigned char>& text, long i) {
    switch (s) {
    case Source::Int32: w.int32(int(i)); return;
    case Source::Int64: w.int64(int64_t(i) << 20); return;
    case Source::Real64: w.real64(double(i) * 0.5); return;
    case Source::Array:
        w.arrayHead(kSmallElements);
        for (int k = 0; k < kSmallElements; ++k)
            w.real64(double(i + k) * 0.5);
        return;
    case Source::Packet:
        w.function("ReturnPacket", 1);
        w.open('"', kSmallBytes);
        w.bytes(text.data(), kSmallBytes);
        w.endPacket();
        return;
    default:
        w.open(tokenKind(s), kSmallBytes);
        w.bytes(text.data(), kSmallBytes);
        return;
    }
}

Plan plan(const Path& p, bool large, long bytes, long calls) {
    Plan plan;
    const Source s = p.source;
    const bool array = s == Source::Array;
    if (!large) {
        plan.count = calls;
        plan.units = array ? kSmallElements : s == Source::Int32 ? 4 : s == Source::Int64 || s == Source::Real64 ? 8 : kSmallBytes;
        plan.pieces = std::max(1L, (calls + kSmallPiece - 1) / kSmallPiece);
        auto text = std::make_shared<std::vector<unsigned char>>(latin1(kSmallBytes, s));
        plan.send = [s, text, calls](Writer& w, long piece) {
            for (long i = piece * kSmallPiece; i < std::min(calls, (piece + 1) * kSmallPiece); ++i)
                sendSmall(w, s, *text, i);
        };
        return plan;
    }
    plan.units = array ? bytes / 8 : bytes;
    const long perPiece = array ? kLargePiece / 8 : kLargePiece;
    plan.pieces = std::max(1L, (plan.units + perPiece - 1) / perPiece);
    auto text = std::make_shared<std::vector<unsigned char>>(latin1(array ? 0 : plan.units, s));
    const long units = plan.units, pieces = plan.pieces;
    plan.send = [s, text, units, perPiece, pieces](Writer& w, long piece) {
        const long from = piece * perPiece, n = std::min(perPiece, units - from);
        if (s == Source::Array) {
            if (piece == 0)
                w.arrayHead(units);
            for (long i = from; i < from + n; ++i)
                w.real64(double(i) * 0.5);
            return;
        }
        if (piece == 0) {
            if (s == Source::Packet)
                w.function("ReturnPacket", 1);
            w.open(tokenKind(s), units);
        }
        w.bytes(text->data() + from, n);
        if (s == Source::Packet && piece + 1 == pieces)
            w.endPacket();
    };
    return plan;
}

// A copy of `bytes` bytes into pages never touched before: the floor of any
// get that hands out a new block.
Figures coldMemcpy(long bytes) {
    std::vector<unsigned char> source(static_cast<std::size_t>(bytes), 'x');
    Figures f;
    const Meter meter;
    void* out = ::mmap(nullptr, std::size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (out == MAP_FAILED)
        return f;
    std::memcpy(out, source.data(), std::size_t(bytes));
    meter.stop(&f);
    f.bytes = bytes;
    ::munmap(out, std::size_t(bytes));
    return f;
}

void print(const std::string& row, const Figures& f) {
    std::printf("%s\tcpu %.6f wall %.6f added_kib %ld bytes %lld retries %ld\n", row.c_str(), f.cpu, f.wall,
                f.addedKilobytes, f.bytes, f.retries);
}

const char* modeNames[] = {"whole", "pieces", "paused"};

std::vector<std::string> rows() {
    std::vector<std::string> out = {"cold memcpy | large | -", "cold memcpy | small | -"};
    for (int large = 1; large >= 0; --large)
        for (const Path& p : paths())
            if (large ? p.large : p.small)
                for (int m = 0; m < 3; ++m)
                    out.push_back(std::string(p.key) + " | " + (large ? "large" : "small") + " | " + modeNames[m]);
    return out;
}

int runRow(const std::string& row, long mebibytes, long calls) {
    const std::size_t a = row.find(" | "), b = row.rfind(" | ");
    if (a == std::string::npos || b == a)
        return 2;
    const std::string key = row.substr(0, a), size = row.substr(a + 3, b - a - 3), modeName = row.substr(b + 3);
    const bool large = size == "large";
    const long bytes = mebibytes << 20;
    if (key == "cold memcpy") {
        print(row, coldMemcpy(large ? bytes : calls * kSmallBytes));
        return 0;
    }
    const Path* path = nullptr;
    for (const Path& p : paths())
        if (key == p.key)
            path = &p;
    int m = 0;
    while (m < 3 && modeName != modeNames[m])
        ++m;
    if (path == nullptr || m == 3)
        return 2;
    for (const auto& [name, address] : path->needs)
        if (address == nullptr) {
            std::printf("%s\tn/a %s\n", row.c_str(), name);
            return 0;
        }
    const Mode mode = Mode(m);
    Ends ends;
    if (!open(&ends, mode, path->destination)) {
        std::printf("%s\tfailed open error %d\n", row.c_str(), ends.reader ? TSGetErrorCode(ends.reader) : -1);
        close(&ends);
        return 1;
    }
    Plan p = plan(*path, large, bytes, calls);
    Figures f;
    {
        std::unique_ptr<Sender> early;
        if (mode == Mode::Whole)
            early = std::make_unique<Sender>(&ends, p.pieces, p.send);
        const Meter meter;
        std::unique_ptr<Sender> sender;
        if (mode != Mode::Whole)
            sender = std::make_unique<Sender>(&ends, p.pieces, p.send);
        f.bytes = path->read(&ends, p.count, p.units);
        meter.stop(&f);
        const bool sent = (early ? early->finish() : true) && (sender ? sender->finish() : true);
        if (!sent || f.bytes < 0) {
            std::printf("%s\tfailed %s error %d\n", row.c_str(),
                        !sent ? "put" : ends.stuck ? "get (backs out after the last piece)" : "get",
                        TSGetErrorCode(ends.reader));
            close(&ends);
            return 1;
        }
    }
    f.retries = ends.retries;
    print(row, f);
    close(&ends);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "list") {
        for (const std::string& row : rows())
            std::printf("%s\n", row.c_str());
        return 0;
    }
    if (what == "run" && argc == 5)
        return runRow(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    std::fprintf(stderr, "usage: %s list | run ROW MEBIBYTES CALLS\n", argv[0]);
    return 2;
}
