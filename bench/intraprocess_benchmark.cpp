// In-process links against plain threads in the same run:
// - a 16-byte ping-pong between two threads over an intra-process pair
//   through their device streams, beside a std::condition_variable
//   ping-pong moving the same 16 bytes (targets: p50 within 1.5x, p99
//   within 2x of the condition variable's);
// - one-way throughput of 1 MiB and 64 MiB through a pair, beside memcpy.
// "--tiny" runs a few rounds only, to prove the program still works.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "TSBuiltinWorlds.h"
#include "TSDeviceManager.h"
#include "TSDeviceStream.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Percentiles {
    double p50, p99;
};

// Takes the samples by value, so sorting leaves the caller's vector in its order. There must be at
// least one sample. With 50,000 of them p50 is element 25,000 and p99 element 49,500 of the sorted
// copy.
Percentiles percentiles(std::vector<double> ns) {
    std::sort(ns.begin(), ns.end());
    return {ns[ns.size() / 2], ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]};
}

// One end of a connected in-process pair with its stream and input buffer.
struct End {
    TSSmartPointer<TSDeviceInstance> device;
    device_kebab* stream = nullptr;
    TSChunkBuffer* input = nullptr;
    // Sets up a stream and an input buffer around a device that already exists. This End owns both
    // until close(); connecting is left to Pair.
    void open(const TSSmartPointer<TSDeviceInstance>& d) {
        device = d;
        stream = new device_kebab;
        stream->useCount = 1;
        stream->device = d;
        int error = 0;
        input = TSChunkBuffer::createWithFunctions(std::malloc, std::free, nullptr, 0, nullptr, &error);
    }
    // The stream and the buffer go first, then this End's own reference to the device.
    void close() {
        delete stream;
        TSChunkBuffer::release(input);
        device.release();
    }
    // Flushes after each message, so that the other end is not left waiting for bytes still held
    // on this side.
    void put(const void* bytes, std::int64_t n) {
        int error = 0;
        device_kebab::putBytes(stream, input, bytes, n, &error);
        device_kebab::flush(stream, input);
    }
    // True only if all n bytes arrived; a short read counts as failure.
    bool get(void* bytes, std::int64_t n) {
        int error = 0;
        return device_kebab::getBytes(stream, input, bytes, n, &error) == n;
    }
};

struct Pair {
    TSSmartPointer<TSDeviceManager> manager;
    End a, b;
    // The listener has to exist first, because the connector finds it by the name it was given.
    // The same parameters serve both, with Mode and Name changed in between.
    Pair() {
        manager = TSDeviceManager::create();
        manager->registerBuiltinWorlds();
        TSDeviceParameters p;
        p.Protocol = "IntraProcess";
        p.Mode = kTSLinkModeListen;
        std::int64_t error = 0;
        auto listener = manager->createDevice(p, &error);
        p.Mode = kTSLinkModeConnect;
        p.Name = listener->DeviceName();
        auto connector = manager->createDevice(p, &error);
        a.open(listener);
        b.open(connector);
        // The two ends are activated at the same time, so neither call has to finish before the
        // other begins. After the join the pair is ready for use.
        std::thread t([&] { device_kebab::activate(a.stream, nullptr); });
        device_kebab::activate(b.stream, nullptr);
        t.join();
    }
    // Both ends let go of their devices before the manager destroys the worlds that made them.
    ~Pair() {
        a.close();
        b.close();
        manager->destroyWorlds();
    }
};

// A sample covers a whole round trip: put on a, get and put on b's echo thread, get on a. Building
// the pair and starting the thread fall outside the samples.
std::vector<double> linkPingPong(int rounds) {
    Pair pair;
    std::vector<double> ns;
    ns.reserve(std::size_t(rounds));
    std::thread echo([&] {
        char message[16];
        for (int i = 0; i < rounds; ++i) {
            if (!pair.b.get(message, 16))
                return;
            pair.b.put(message, 16);
        }
    });
    // Fifteen characters and the terminating zero fill the 16 bytes exactly.
    char message[16] = "ping-pong-16-by";
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        pair.a.put(message, 16);
        pair.a.get(message, 16);
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    echo.join();
    return ns;
}

// The baseline: the mutex guards both turn and shared, and turn says which thread may go on. One
// condition variable is enough for both directions, since the thread that notifies is not itself
// waiting.
std::vector<double> conditionPingPong(int rounds) {
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;  // 0: the measuring thread's, 1: the echo's
    char shared[16];
    std::vector<double> ns;
    ns.reserve(std::size_t(rounds));
    std::thread echo([&] {
        char message[16];
        for (int i = 0; i < rounds; ++i) {
            std::unique_lock<std::mutex> hold(mutex);
            // The predicate is tested before sleeping, so a turn handed over before this thread
            // got here is not lost.
            changed.wait(hold, [&] { return turn == 1; });
            std::memcpy(message, shared, 16);
            // Copying out and back in gives the echo the same work as a real receiver and sender:
            // four 16-byte copies per round trip.
            std::memcpy(shared, message, 16);
            turn = 0;
            changed.notify_one();
        }
    });
    char message[16] = "ping-pong-16-by";
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        {
            std::unique_lock<std::mutex> hold(mutex);
            std::memcpy(shared, message, 16);
            turn = 1;
            changed.notify_one();
            // The wait releases the mutex, and only then can the echo take its turn. Returning
            // with turn at 0 means the reply is already in shared.
            changed.wait(hold, [&] { return turn == 0; });
            std::memcpy(message, shared, 16);
        }
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    echo.join();
    return ns;
}

// Seconds to move `total` bytes from one end to the other.
double oneWay(std::size_t total) {
    Pair pair;
    // Data moves in 64 KiB pieces, 16 for 1 MiB and 1024 for 64 MiB. A total that is not a
    // multiple would end with a shorter piece.
    constexpr std::size_t kPiece = 64 * 1024;
    std::vector<char> out(kPiece, 'x'), in(kPiece);
    auto start = Clock::now();
    // Writing and reading overlap, so the total need not fit in whatever the link can hold at
    // once. The clock is already running, so starting the thread is included.
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < total; sent += kPiece)
            pair.a.put(out.data(), std::int64_t(std::min(kPiece, total - sent)));
    });
    for (std::size_t got = 0; got < total; got += kPiece)
        pair.b.get(in.data(), std::int64_t(std::min(kPiece, total - got)));
    // Stopped when the reader has finished its last piece, before the join, so the writer's exit
    // is not counted.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return seconds;
}

double memcpySeconds(std::size_t total) {
    // Filling both vectors touches their pages before the clock starts.
    std::vector<char> from(total, 'x'), to(total);
    auto start = Clock::now();
    std::memcpy(to.data(), from.data(), total);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A volatile read of one copied byte keeps the compiler from removing the memcpy.
    volatile char sink = to[total / 2];
    (void)sink;
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    // Has to succeed before the first Pair is made; the matching stop comes after the last Pair is
    // gone.
    if (TSStartIntraProcessGlobals() != 1) {
        std::fprintf(stderr, "cannot start the in-process transport\n");
        return 1;
    }
    // Keep this a multiple of 4: the loop below runs rounds / 4 per part, 4 * 12,500 or 4 * 50,
    // and the printed count relies on the sum.
    int rounds = tiny ? 200 : 50000;
    // Interleaved, so that both see the same machine load.
    std::vector<double> link, condition;
    for (int part = 0; part < 4; ++part) {
        auto l = linkPingPong(rounds / 4);
        auto c = conditionPingPong(rounds / 4);
        link.insert(link.end(), l.begin(), l.end());
        condition.insert(condition.end(), c.begin(), c.end());
    }
    Percentiles pl = percentiles(link), pc = percentiles(condition);
    std::printf("16-byte ping-pong, %d round trips each\n", rounds);
    std::printf("  in-process link:    p50 %8.0f ns  p99 %8.0f ns\n", pl.p50, pl.p99);
    std::printf("  condition variable: p50 %8.0f ns  p99 %8.0f ns\n", pc.p50, pc.p99);
    std::printf("  ratio: p50 %.2fx (target 1.5x), p99 %.2fx (target 2x) the condition variable's\n",
                pl.p50 / pc.p50, pl.p99 / pc.p99);

    for (std::size_t mib : {std::size_t(1), std::size_t(tiny ? 2 : 64)}) {
        std::size_t total = mib << 20;
        double link = oneWay(total), copy = memcpySeconds(total);
        // MB here means 10^6 bytes, though the sizes are in MiB: 64 MiB in 0.02 s prints 3355
        // MB/s. The last figure divides times, so above 1 the link is slower than memcpy.
        std::printf("one-way %3zu MiB: in-process link %8.0f MB/s, memcpy %8.0f MB/s (%.2fx the time of memcpy)\n",
                    mib, double(total) / link / 1e6, double(total) / copy / 1e6, link / copy);
    }
    TSStopIntraProcessGlobals();
    return 0;
}
