// The legacy TCP device's throughput in MB/s for random and backslash-heavy
// payloads, beside the TCP/IP device and raw loopback TCP measured in the
// same run. The protocol keeps at most two 972-byte chunks in flight, so no
// ratio is expected of it; the figures show what that costs.
//
// Arguments: none. KS_LEGACY_TCP_BENCH_MIB sets the payload (default 16 MiB).
#include "LoopbackPair.h"
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "TSDescriptorHelpers.h"
#include "TSTCPDeviceInterface.h"
#include "TSTCPIPDevice.h"
#include "TSTCPIPWorld.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Builds a device description of six fields, each ended by a zero byte: protocol, mode, name,
// host, an empty one and the options. Empty fields still add their zero, which keeps the later
// ones in position. The std::string carries the embedded zeros, so its length is that of the whole
// block.
std::string packed(const char* protocol, std::uint64_t mode, const std::string& name, std::uint64_t options) {
    std::string text;
    for (const std::string& field : {std::string(protocol), std::to_string(mode), name, std::string("127.0.0.1"),
                                     std::string(), std::to_string(options)}) {
        text += field;
        text += '\0';
    }
    return text;
}

double rawSeconds(const std::string& payload) {
    auto [a, b] = loopbackTcpPair();
    auto start = Clock::now();
    // The reader needs its own thread: the payload is far larger than the socket buffers, and a
    // sender with nobody reading would block for good.
    std::thread reader([&] {
        std::string sink(64 * 1024, '\0');
        std::size_t left = payload.size();
        while (left > 0) {
            // A read may return less than asked for, so the loop counts bytes rather than calls.
            ssize_t got = read(b, sink.data(), std::min(left, sink.size()));
            if (got <= 0)
                break;
            left -= std::size_t(got);
        }
    });
    for (std::size_t done = 0; done < payload.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the program. A partial send is continued from done.
        ssize_t put = send(a, payload.data() + done, std::min<std::size_t>(64 * 1024, payload.size() - done),
                           MSG_NOSIGNAL);
        if (put <= 0)
            break;
        done += std::size_t(put);
    }
    reader.join();
    // Taken after the join, so the time runs until the reader has finished and not merely until
    // the last send returned.
    double seconds = secondsSince(start);
    close(a);
    close(b);
    return seconds;
}

double tcpipSeconds(TSTCPIPWorld& world, const std::string& payload) {
    std::string listen = packed("TCPIP", kTSLinkModeListen, "", 1048576);
    std::unique_ptr<TSTCPIPDevice> a(static_cast<TSTCPIPDevice*>(world.CreateDevice(listen.c_str())));
    std::string name(a->DeviceName());
    // The listener's name has the form port@host; the part before the '@' is what the connecting
    // side passes as its name.
    std::string connect = packed("TCPIP", kTSLinkModeConnect, name.substr(0, name.find('@')), 1048576);
    std::unique_ptr<TSTCPIPDevice> b(static_cast<TSTCPIPDevice*>(world.CreateDevice(connect.c_str())));
    // Both ends connect at once, the listener on a second thread. The clock starts later, so setup
    // is not part of the throughput.
    std::thread accepting([&] { a->Connect(); });
    b->Connect();
    accepting.join();
    auto start = Clock::now();
    std::thread reader([&] {
        std::size_t left = payload.size();
        while (left > 0) {
            char* data = nullptr;
            std::uint64_t got = 0;
            a->Read(&data, &got);
            // An empty read ends the reader only when the device is no longer alive; otherwise it
            // falls through with 0 bytes and tries again.
            if (got == 0 && !a->AliveQ())
                return;
            a->ReadComplete(data, got);
            // The min keeps the unsigned count from wrapping below zero.
            left -= std::min<std::size_t>(left, got);
        }
    });
    for (std::size_t done = 0; done < payload.size();) {
        char* window = nullptr;
        std::uint64_t room = 0;
        // The payload is copied straight into a window the device hands out, and room limits each
        // step.
        b->WriteWindow(&window, &room);
        std::size_t put = std::min<std::size_t>(room, payload.size() - done);
        std::memcpy(window, payload.data() + done, put);
        b->Write(window, put);
        done += put;
    }
    reader.join();
    return secondsSince(start);
}

// The legacy device is driven through one function: the code selects the operation and decides
// what the two pointers mean. Those an operation does not use stay null.
std::int64_t request(void* object, TSDeviceRequest code, void* first = nullptr, void* second = nullptr) {
    return TSTCPDeviceInterface(object, code, first, second);
}

// One Read and its ReadComplete rounds; the bytes counted, or -1.
long legacyRead(void* device) {
    long total = 0;
    for (;;) {
        char* data = nullptr;
        std::uint64_t length = 0;
        if (request(device, TSDeviceRequestRead, &data, &length) != 0)
            return -1;
        total += long(length);
        // A result of 26 asks for another Read round; any other value ends the message and returns
        // the sum. A failed Read gives -1 even if earlier rounds had counted bytes.
        if (request(device, TSDeviceRequestReadComplete, data, &length) != 26)
            return total;
    }
}

// Runs the transfer between two devices of the given world, which stays the caller's. Returns -1
// if either device cannot be created.
double legacySeconds(void* world, const std::string& payload) {
    void* a = nullptr;
    void* b = nullptr;
    std::string listen = packed("TCP", kTSLinkModeListen, "", 0);
    if (request(world, TSDeviceRequestCreateDeviceFromString, &a, listen.data()) != 0)
        return -1;
    // One byte larger than the capacity passed on and zeroed, so a name that fills all 500 bytes
    // is still terminated for strchr.
    char name[501] = {};
    std::uint64_t capacity = 500;
    request(a, TSDeviceRequestGetDeviceName, name, &capacity);
    std::string port(name, std::strchr(name, '@') - name);
    std::string connect = packed("TCP", kTSLinkModeConnect, port, 0);
    if (request(world, TSDeviceRequestCreateDeviceFromString, &b, connect.data()) != 0)
        return -1;
    std::thread accepting([&] { request(a, TSDeviceRequestConnect); });
    request(b, TSDeviceRequestConnect);
    accepting.join();
    auto start = Clock::now();
    std::thread reader([&] {
        long left = long(payload.size());
        while (left > 0) {
            long got = legacyRead(a);
            if (got < 0)
                return;
            left -= got;
        }
    });
    char* window = nullptr;
    std::uint64_t length = 0;
    // Only the first window is requested here; after that, each Write hands back the next one.
    request(b, TSDeviceRequestWriteWindow, &window, &length);
    // The test is <= on purpose: after the last byte the loop goes round once more and leaves only
    // after the device has offered a window again.
    for (std::size_t done = 0; done <= payload.size();) {
        // A null window means the device cannot take more data yet. Reading whatever has arrived
        // on b lets it process the peer's replies, and then the window is requested again.
        while (window == nullptr) {
            std::uint64_t has = 0;
            if (request(b, TSDeviceRequestHasDataQ, nullptr, &has) != 0 || (has == 1 && legacyRead(b) < 0))
                break;
            request(b, TSDeviceRequestWriteWindow, &window, &length);
        }
        if (done == payload.size())
            break;
        std::size_t put = std::min<std::size_t>(length, payload.size() - done);
        std::memcpy(window, payload.data() + done, put);
        std::uint64_t count = put;
        // Both arguments go in and come out: in go the filled window and its byte count, out come
        // the next window, possibly null, and its length.
        if (request(b, TSDeviceRequestWrite, &window, &count) != 0)
            break;
        length = count;
        done += put;
    }
    reader.join();
    double seconds = secondsSince(start);
    // The devices are destroyed after the time is taken and before main() destroys their world.
    request(a, TSDeviceRequestDestroyDevice);
    request(b, TSDeviceRequestDestroyDevice);
    return seconds;
}

} // namespace

int main() {
    struct sigaction action {};
    // The handler is installed for SIGIO and SIGURG before any device exists. SA_RESTART lets a
    // blocking call interrupted by these signals resume; otherwise the raw loops, which stop on
    // any error, could end early with EINTR.
    action.sa_handler = &ts_dispatch_watched_descriptors;
    action.sa_flags = SA_RESTART;
    sigaction(SIGIO, &action, nullptr);
    sigaction(SIGURG, &action, nullptr);
    const char* setting = std::getenv("KS_LEGACY_TCP_BENCH_MIB");
    // Unset, non-numeric, zero and negative settings all give 16. A setting of 4 means 4 << 20 =
    // 4,194,304 bytes.
    const std::size_t mib = setting != nullptr && std::atoi(setting) > 0 ? std::size_t(std::atoi(setting)) : 16;
    const std::size_t size = mib << 20;

    std::string noise(size, '\0');
    // The fixed seed gives the same bytes on every run, so results can be compared.
    std::mt19937_64 random(11);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word = random();
        std::memcpy(&noise[i], &word, 8);
    }
    std::string slashes(size, '\\');
    // Every third byte becomes an x, which leaves the pattern of two backslashes and an x, two
    // thirds of it backslashes.
    for (std::size_t i = 2; i < size; i += 3)
        slashes[i] = 'x';

    void* world = nullptr;
    // The new world's handle is written through the first argument; malloc and free are handed
    // over as its memory functions.
    request(&world, TSDeviceRequestCreateWorld, reinterpret_cast<void*>(&std::malloc),
            reinterpret_cast<void*>(&std::free));
    TSTCPIPWorld tcpip;
    for (const auto& [label, payload] : {std::pair<const char*, const std::string*>{"random", &noise},
                                         std::pair<const char*, const std::string*>{"backslash-heavy", &slashes}}) {
        // The three transfers of a payload run back to back, so they see much the same machine
        // load.
        double raw = rawSeconds(*payload);
        double device = tcpipSeconds(tcpip, *payload);
        double legacy = legacySeconds(world, *payload);
        // The ratios divide the other side's seconds by the legacy device's, which equals legacy
        // throughput over theirs: 0.01 s raw against 2 s legacy prints 0.005x.
        std::printf("%s %zu MiB: raw loopback TCP %.0f MB/s, TCP/IP device %.0f MB/s, legacy TCP device %.1f MB/s "
                    "(%.3fx raw, %.3fx the TCP/IP device)\n",
                    label, mib, double(size) / raw / 1e6, double(size) / device / 1e6, double(size) / legacy / 1e6,
                    raw / legacy, device / legacy);
    }
    request(world, TSDeviceRequestDestroyWorld);
    return 0;
}
