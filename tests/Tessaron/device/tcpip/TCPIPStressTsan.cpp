// The TCP/IP device's threads under ThreadSanitizer: links over loopback in
// every model, with the link's writes, the write thread, reads on both ends,
// out-of-band messages in both directions (the signal thread calling the
// handlers), and closes that come while bytes and messages are in flight.
// Two worlds run at once, so the process-wide device list and the one signal
// thread serve both.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TSException.h"
#include "TSTCPIPDevice.h"
#include "TSTCPIPWorld.h"

namespace {

std::atomic<int> failures{0};

void fail(const std::string& what) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    failures.fetch_add(1);
}

std::string packed(std::uint64_t mode, const std::string& name, std::uint64_t options) {
    std::string text;
    for (const std::string& field :
         {std::string("TCPIP"), std::to_string(mode), name, std::string("127.0.0.1"), std::string(),
          std::to_string(options)}) {
        text += field;
        text += '\0';
    }
    return text;
}

std::unique_ptr<TSTCPIPDevice> make(TSTCPIPWorld& world, std::uint64_t mode, const std::string& name,
                                    std::uint64_t options) {
    std::string text = packed(mode, name, options);
    return std::unique_ptr<TSTCPIPDevice>(static_cast<TSTCPIPDevice*>(world.CreateDevice(text.c_str())));
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return bytes;
}

void writeAll(TSDevice& device, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        char* window = nullptr;
        std::uint64_t length = 0;
        device.WriteWindow(&window, &length);
        std::size_t n = std::min<std::size_t>(length, text.size() - done);
        std::memcpy(window, text.data() + done, n);
        device.Write(window, n);
        done += n;
    }
}

std::string readBytes(TSDevice& device, std::size_t size) {
    std::string got;
    while (got.size() < size) {
        char* data = nullptr;
        std::uint64_t length = 0;
        device.Read(&data, &length);
        if (length == 0 && !device.AliveQ())
            break;
        got.append(data ? data : "", length);
    }
    return got;
}

struct Counter {
    std::atomic<int> calls{0};
    std::atomic<int> last{0};
};

void count(void* cookie, int code, int) {
    auto* c = static_cast<Counter*>(cookie);
    c->last.store(code);
    c->calls.fetch_add(1);
}

// Runs a step of one thread; a failure is counted, not thrown past the thread.
template <class Step>
void guarded(const std::string& what, Step step) {
    try {
        step();
    } catch (const TSException& failure) {
        fail(what + ": " + std::string(failure.message()) + " (" + std::to_string(failure.code()) + ")");
    }
}

bool within(int ms, const std::atomic<int>& value, int wanted) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (value.load() < wanted && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return value.load() >= wanted;
}

// One pair: bytes both ways while messages cross, then a close of one end
// while the other still reads.
void pair(TSTCPIPWorld& world, std::uint64_t options, int round) {
    const std::string tag = "round " + std::to_string(round) + " options " + std::to_string(options);
    int before = failures.load();
    auto listener = make(world, 2, "", options);
    std::string name(listener->DeviceName());
    std::string port = name.substr(0, name.find('@'));
    if (options == 0)  // the old model connects to both ports of the listener's name
        port += "," + name.substr(name.find(',') + 1, name.rfind('@') - name.find(',') - 1);
    auto connector = make(world, 4, port, options);
    Counter atListener, atConnector;
    listener->SetMessageHandler(&count, &atListener);
    connector->SetMessageHandler(&count, &atConnector);
    std::thread accepting([&] {
        try {
            listener->Connect();
        } catch (const TSException& failure) {
            fail(tag + " accept: " + std::string(failure.message()));
        }
    });
    try {
        connector->Connect();
    } catch (const TSException& failure) {
        fail(tag + " connect: " + std::string(failure.message()));
    }
    accepting.join();
    if (failures.load() != before)
        return;

    // Every fourth round writes more than a writer may run ahead of its
    // reader, so that its wait for the peer runs among the other threads too.
    const std::size_t size = std::size_t(round % 4 == 0 ? 6 : 1) << 20;
    std::string a = pattern(size, unsigned(round) * 2 + 1), b = pattern(size, unsigned(round) * 2 + 2);
    std::string gotA, gotB;
    const int messages = 20;
    std::thread toConnector([&] { guarded(tag + " write", [&] { writeAll(*listener, a); }); });
    std::thread toListener([&] { guarded(tag + " write", [&] { writeAll(*connector, b); }); });
    std::thread readAtListener([&] { guarded(tag + " read", [&] { gotB = readBytes(*listener, size); }); });
    std::thread messagesOut([&] {
        guarded(tag + " messages", [&] {
            for (int i = 0; i < messages; ++i) {
                listener->WriteMessage(5, std::uint64_t(i));
                connector->WriteMessage(6, std::uint64_t(i));
            }
        });
    });
    guarded(tag + " read", [&] { gotA = readBytes(*connector, size); });
    readAtListener.join();
    toConnector.join();
    toListener.join();
    messagesOut.join();
    if (gotA != a || gotB != b)
        fail(tag + ": bytes differ");
    if (!listener->connectedQ() || !connector->connectedQ())
        fail(tag + ": lost after the transfer: listener " + std::to_string(listener->connectedQ()) + " connector " +
             std::to_string(connector->connectedQ()) + " messages " + std::to_string(atListener.calls.load()) + "/" +
             std::to_string(atConnector.calls.load()));
    if (!within(5000, atConnector.calls, messages) || !within(5000, atListener.calls, messages))
        fail(tag + ": messages lost");

    // The close drains what the link wrote last while the peer reads it.
    std::string tail = pattern(200000, unsigned(round) + 99);
    std::string gotTail;
    std::thread readTail([&] { guarded(tag + " read", [&] { gotTail = readBytes(*connector, tail.size()); }); });
    guarded(tag + " write", [&] { writeAll(*listener, tail); });
    listener.reset();
    readTail.join();
    if (gotTail != tail)
        fail(tag + ": last bytes before the close differ (" + std::to_string(gotTail.size()) + " of " + std::to_string(tail.size()) + " came)");
    // The peer learns of the close, from its next read at the latest.
    try {
        std::string rest = readBytes(*connector, 1);
        if (!rest.empty() || connector->AliveQ())
            fail(tag + ": close not seen");
    } catch (const TSException& failure) {
        if (failure.code() != 44)
            fail(tag + ": after the close: " + std::string(failure.message()));
    }
    connector.reset();
}

int countYield(void* cookie, TSYieldRecord*) {
    static_cast<std::atomic<int>*>(cookie)->fetch_add(1);
    return 0;
}

// A writer with a yield function past the most a link holds unread: it
// waits, its yield function running between slices without the write lock,
// while the reader, back after a pause, takes everything.
void pastTheLimit(TSTCPIPWorld& world) {
    const std::string tag = "past the unread limit";
    auto listener = make(world, 2, "", 0x100000);
    std::string name(listener->DeviceName());
    auto connector = make(world, 4, name.substr(0, name.find('@')), 0x100000);
    std::thread accepting([&] { guarded(tag + " accept", [&] { listener->Connect(); }); });
    guarded(tag + " connect", [&] { connector->Connect(); });
    accepting.join();
    std::atomic<int> yields{0};
    connector->SetYieldFunction(&countYield, &yields);
    const std::size_t size = std::size_t(kTSTCPIPUnreadLimit) + (4u << 20);
    std::string data = pattern(size, 77), got;
    std::thread writer([&] { guarded(tag + " write", [&] { writeAll(*connector, data); }); });
    // The reader comes back once the writer waits at the limit: however long
    // copying the limit's worth takes under the instrumentation on a busy
    // machine (a reader back too early would let the writer through without
    // a wait), within the run's own time limit.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    while (yields.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    guarded(tag + " read", [&] { got = readBytes(*listener, size); });
    writer.join();
    if (got != data)
        fail(tag + ": bytes differ");
    if (yields.load() == 0)
        fail(tag + ": the waiting writer never yielded");
}

} // namespace

int main() {
    struct sigaction action {};
    action.sa_handler = &TSTCPIPWorld::handleSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
    sigaction(SIGURG, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    {
        TSTCPIPWorld first, second;
        std::thread other([&] {
            for (int round = 0; round < 4; ++round)
                guarded("pair", [&] { pair(second, 0x100000, 100 + round); });
        });
        for (int round = 0; round < 4; ++round)
            guarded("pair", [&] { pair(first, round % 2 == 0 ? 0x100000 : 0, round); });
        other.join();
    }
    // A later world starts a new signal thread.
    {
        TSTCPIPWorld again;
        guarded("pair", [&] { pair(again, 0x100000, 1000); });
        pastTheLimit(again);
    }
    if (failures.load() != 0)
        std::fprintf(stderr, "%d failures\n", failures.load());
    else
        std::printf("TCP/IP device threads: no failure\n");
    return failures.load() == 0 ? 0 : 1;
}
