/*
 * Drives the socket class against real kernel sockets, checking failure texts, codes and errno
 * values, the length of waits that back out, and the CPU used while blocked. Ports come from
 * binding port 0 and asking which number the kernel chose. The other end is a second socket in
 * this process, or a Python child where a separate process must hold the port or read the data.
 * The CPU tests share a harness that runs a loop on a worker thread, sets a stop flag after two
 * seconds and compares CPU time with wall time. The loop passes that flag to the yield function as
 * its cookie, so it ends through the code 9 exception.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FailureSupport.h"
#include "network/NetworkTestSupport.h"
#include "TSEndPoint.h"
#include "TSSocket.h"

namespace {

using found_test::expectThrows;
using net_test::PythonPeer;
using net_test::secondsSince;
using net_test::threadCpuSeconds;

// A zero low byte means go on waiting, so this function never causes a code 9 failure.
int neverYield(void*, TSYieldRecord*) { return 0; }
int alwaysYield(void*, TSYieldRecord*) { return 1; }
// Answers true once the flag it is given is set.
int yieldWhenSet(void* flag, TSYieldRecord*) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; }

TSIPAddress loopback(unsigned short port) { return TSIPAddress(TSString("127.0.0.1"), 1, port); }

// A port on 127.0.0.1 that nothing listens on: bound, then released.
unsigned short closedPort() {
    // LocalPort() has to be read before Close(), while the descriptor still has an address.
    TSEndPoint probe(1, 1, loopback(0));
    probe.Socket().bind(probe.Address());
    unsigned short port = probe.LocalPort();
    probe.Close();
    return port;
}

// A connected pair over loopback: first the accepted end, then the client end.
std::pair<TSSocket, TSSocket> connectedPair() {
    // One thread can connect and then accept, because the kernel completes the handshake for a
    // listening socket and queues the connection. The accepted socket has its own descriptor, so
    // the pair does not need the listener after the return.
    TSEndPoint listener(1, 1, loopback(0));
    listener.Listen();
    TSSocket client(AF_INET, SOCK_STREAM, 0);
    client.connect(loopback(listener.LocalPort()));
    TSSocket server = listener.Socket().accept();
    return {server, client};
}

// One row of the failure table. An err of 0 marks the rows where the library refuses the call
// itself and no system call supplies an errno.
struct FailureCase {
    const char* name;
    std::function<void()> call;
    const char* message;
    int code;
    int err;
};

TEST(TSSocket, FailureTable) {
    // With three integers the first is the address family, not a descriptor to adopt. The failure
    // surfaces at the first use, where read() reports EBADF.
    TSSocket broken(9999, SOCK_STREAM, 0);  // socket() fails: descriptor -1
    TSSocket empty;
    TSSocket datagram(AF_INET, SOCK_DGRAM, 0);
    TSSocket closedDatagram(AF_INET, SOCK_DGRAM, 0);
    closedDatagram.close();
    // Stays unbound, unconnected and not listening through the whole table, since its bind row
    // throws. The EINVAL from accept and the ENOTCONN from shutdown depend on that.
    TSSocket stream(AF_INET, SOCK_STREAM, 0);
    TSSocket closedStream(AF_INET, SOCK_STREAM, 0);
    closedStream.close();
    unsigned short refused = closedPort();
    char buffer[8];
    msghdr message{};

    // The calls capture the sockets by reference and run only in the loop below, so the sockets
    // must outlive the table. The casts on nullptr select the pointer overloads. The sendMessage
    // text has two spaces after the full stop, the receiveMessage text one.
    const std::vector<FailureCase> cases = {
        {"read without a descriptor", [&] { broken.read(buffer, 1); }, "Read error.", 4, EBADF},
        {"bind on the empty socket", [&] { empty.bind(loopback(0)); }, "Socket is closed.", 7, 0},
        {"bind to nothing", [&] { stream.bind(static_cast<const TSAddress*>(nullptr)); },
         "Argument TSAddress * cannot be NULL.", 3, 0},
        {"sendTo nowhere", [&] { datagram.sendTo(static_cast<const TSAddress*>(nullptr), "x", 1, 0); },
         "Argument 1 cannot be a NULL pointer.", 3, 0},
        {"read on a closed datagram socket: the kind first",
         [&] { closedDatagram.read(buffer, 1); },
         "Socket is not a stream socket, address required for Read().", 30, 0},
        {"write on a datagram socket", [&] { datagram.write("x", 1); },
         "Socket is not a stream socket, address required for Write().", 30, 0},
        {"writeWithYield on a datagram socket", [&] { datagram.writeWithYield("x", 1, neverYield, nullptr); },
         "Socket is not a stream socket, address required for Write().", 30, 0},
        {"receiveMessage on a stream", [&] { stream.receiveMessage(&message, 0); },
         "Socket is a stream socket. Message writing not supported.", 30, 0},
        {"sendMessage on a stream", [&] { stream.sendMessage(&message, 0); },
         "Socket is a stream socket.  Message writing not supported.", 30, 0},
        {"listen on a closed socket", [&] { closedStream.listen(5); }, "Socket is closed.", 7, 0},
        {"accept on a socket that does not listen", [&] { stream.accept(); }, "Accept error.", 18, EINVAL},
        {"shutdown of an unconnected socket", [&] { stream.shutdown(2); }, "Shutdown error.", 18, ENOTCONN},
        {"unknown option level", [&] {
             int on = 1;
             stream.setOption(9999, 1, &on, sizeof on);
         },
         "Setsockopt error.", 18, ENOPROTOOPT},
        {"blocking connect to a closed port", [&] { TSSocket(AF_INET, SOCK_STREAM, 0).connect(loopback(refused)); },
         "Connect error.", 18, ECONNREFUSED},
        {"connectWithYield to a closed port",
         [&] { TSSocket(AF_INET, SOCK_STREAM, 0).connectWithYield(loopback(refused), neverYield, nullptr); },
         "Connect error.", 18, ECONNREFUSED},
        {"duplicate of a closed socket", [&] { closedStream.duplicate(); }, "Socket is closed.", 7, 0},
        {"readWithYield on a closed stream", [&] { closedStream.readWithYield(buffer, 1, neverYield, nullptr); },
         "Socket is closed.", 7, 0},
    };
    for (const FailureCase& c : cases) {
        // Every row fails at the same source line, so the trace is what names the row.
        SCOPED_TRACE(c.name);
        expectThrows(c.call, c.message, c.code, c.err);
    }
    broken.close();  // nothing to close, no failure
    stream.shutdown(5);  // not a shutdown direction: nothing happens
}

TEST(TSSocket, EmptySocketAndAccessors) {
    TSSocket empty;
    EXPECT_EQ(empty.descriptor(), -1);
    EXPECT_EQ(empty.socketType(), 3);
    EXPECT_EQ(empty.protocol(), 2);
    EXPECT_EQ(empty.transport(), 1);
    // The dump shows protocol 0 although protocol() answers 2: the core keeps protocol and
    // protocolNumber as separate fields, with defaults 2 and 0.
    EXPECT_EQ(found_test::dumpOf(empty), "<TSSocket family=\"0\" sockettype=\"3\" protocol=\"0\">-1</TSSocket>");
    TSSocket v6(AF_INET6, SOCK_DGRAM, 0);
    EXPECT_EQ(v6.protocol(), 2);
    EXPECT_EQ(v6.socketType(), 2);
    EXPECT_EQ(v6.transport(), 2);
    TSSocket copy(v6);
    // A copy shares the core and compares equal, while a duplicate has a descriptor of its own and
    // does not.
    TSSocket dup = v6.duplicate();
    EXPECT_TRUE(copy == v6);
    EXPECT_FALSE(dup == v6);
    EXPECT_TRUE(empty < v6);
}

// A port that another process holds gives code 28 with errno 0.
TEST(TSSocket, BindToAPortPythonHolds) {
    // The script prints its port once it listens, then blocks on stdin, which keeps the port held
    // during the bind below.
    PythonPeer peer("import socket,sys\n"
                    "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
                    "print(s.getsockname()[1]); sys.stdin.read()\n");
    // The leading "0" keeps std::stoi from throwing on an empty line, which then gives 0 and fails
    // the assertion. A real port is unchanged: "040123" reads as 40123 in base ten.
    int port = std::stoi("0" + peer.line());
    ASSERT_GT(port, 0);
    TSSocket mine(AF_INET, SOCK_STREAM, 0);
    expectThrows([&] { mine.bind(loopback(port)); }, "Bind error.", 28, 0);
}

TEST(TSSocket, BackOutTimes) {
    TSEndPoint listener(1, 1, loopback(0));
    listener.Listen();
    TSSocket listening = listener.Socket();

    auto start = std::chrono::steady_clock::now();
    expectThrows([&] { listening.acceptWithYield(nullptr, alwaysYield, nullptr); }, "Backing out of Accept", 9, 0);
    EXPECT_LT(secondsSince(start), 0.1);

    start = std::chrono::steady_clock::now();
    expectThrows([&] { listening.acceptWithTimeout(nullptr, 0.5); }, "Backing out of Accept", 9, 0);
    EXPECT_GE(secondsSince(start), 0.49);
    EXPECT_LT(secondsSince(start), 1.5);

    // Neither end writes, so the reads below have nothing to return and can only back out.
    auto [server, client] = connectedPair();
    char buffer[4];
    start = std::chrono::steady_clock::now();
    expectThrows([&] { server.readWithTimeout(nullptr, buffer, sizeof buffer, 2.5); }, "Backing out of Read.", 9, 0);
    // A deadline cut down to whole seconds would end at 2.0 and fail here.
    EXPECT_GE(secondsSince(start), 2.49);
    EXPECT_LT(secondsSince(start), 4.0);

    expectThrows([&] { server.readWithYield(buffer, sizeof buffer, alwaysYield, nullptr); }, "Backing out of Read.",
                 9, 0);
}

// A yielding write to a peer that does not read writes what fits and says
// so; the peer then receives exactly that prefix.
TEST(TSSocket, ShortWriteGivesExactlyThePrefix) {
    // The peer calls recv only after a line arrives on its stdin, so until then the socket buffers
    // fill up. It then reads to the end of the stream and rebuilds the pattern for the length it
    // got.
    PythonPeer peer("import socket,sys\n"
                    "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
                    "print(s.getsockname()[1])\n"
                    "c,_=s.accept(); sys.stdin.readline()\n"
                    "got=bytearray()\n"
                    "while True:\n"
                    "  b=c.recv(1<<20)\n"
                    "  if not b: break\n"
                    "  got+=b\n"
                    "want=bytes((i*7)%251 for i in range(len(got)))\n"
                    "print(len(got), 'prefix' if got==want else 'different')\n");
    int port = std::stoi("0" + peer.line());
    ASSERT_GT(port, 0);
    TSEndPoint client(1, 1, loopback(port));
    client.ConnectWithYield(neverYield, nullptr);
    // 8 << 20 is 8388608 bytes, which must exceed what the socket buffers hold, or the write would
    // not fall short.
    std::vector<unsigned char> data(8 << 20);
    // Byte 36 is 252 % 251 = 1. The pattern repeats every 251 bytes, so a lost 4096-byte block
    // shifts it by 80 places and shows as different.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = (i * 7) % 251;
    ssize_t written = client.WriteWithYield(data.data(), data.size(), neverYield, nullptr);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, ssize_t(data.size()));
    // Must come before waiting for the answer, because the peer's loop ends only at end of stream.
    // Bytes the kernel has already accepted are still delivered after the close.
    client.Close();
    peer.send("read\n");
    EXPECT_EQ(peer.line(), std::to_string(written) + " prefix");
}

// Runs the loop on a thread for about two seconds (the yield function then
// backs it out) and returns the share of that time the thread used the CPU.
double cpuShareOf(const std::function<void(std::atomic<bool>&)>& loop) {
    std::atomic<bool> stop{false};
    double cpu = 0, wall = 0;
    std::thread worker([&] {
        auto start = std::chrono::steady_clock::now();
        // Read on the worker itself, so that the main thread's sleep stays out of the figure.
        double before = threadCpuSeconds();
        loop(stop);
        cpu = threadCpuSeconds() - before;
        wall = secondsSince(start);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    // The join must precede the use of cpu and wall, which the worker writes without a lock. It
    // returns only if the loop heeds the flag or ends by itself.
    worker.join();
    // No measured time counts as full use, so it fails the callers' 0.05 bound. Otherwise 0.02 s
    // of CPU over 2 s gives 0.01.
    return wall > 0 ? cpu / wall : 1.0;
}

TEST(TSSocket, BlockedWriteDoesNotSpinOnUnreadInput) {
    auto [mine, peer] = connectedPair();
    // These bytes keep the descriptor readable throughout, so a write that also waited for input
    // would wake at once in every cycle.
    ASSERT_EQ(peer.write("unread", 6), 6);  // input we never read
    std::vector<char> chunk(1 << 20);
    // Filled first, outside the measure: copying megabytes into the socket is
    // work, not spinning, and on a loaded machine it alone neared the bound.
    try {
        for (;;)
            mine.writeWithYield(chunk.data(), chunk.size(), alwaysYield, nullptr);
    } catch (const TSException& e) {
        ASSERT_EQ(e.code(), 9);
    }
    double share = cpuShareOf([&](std::atomic<bool>& stop) {
        try {
            for (;;)
                mine.writeWithYield(chunk.data(), chunk.size(), yieldWhenSet, &stop);
        } catch (const TSException& e) {
            EXPECT_EQ(e.code(), 9);
        }
    });
    EXPECT_LT(share, 0.05);
    EXPECT_FALSE(mine.isWritable());  // full, although input waits
    EXPECT_TRUE(mine.hasData());
}

TEST(TSSocket, ReadAfterAnotherThreadTookTheDataDoesNotSpin) {
    auto [mine, peer] = connectedPair();
    // The other reader can empty the socket between the wait and the read. A non-blocking read
    // then returns at once instead of hanging where the yield function is not asked.
    mine.setNonBlocking();
    std::atomic<bool> done{false};
    // Another reader takes nearly everything the peer sends.
    std::thread thief([&] {
        char b[64];
        while (!done)
            if (recv(mine.descriptor(), b, sizeof b, MSG_DONTWAIT) <= 0)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    // Sends for most of the measured two seconds, then falls silent, so a
    // wait finds nothing and the yield function can back the read out.
    auto start = std::chrono::steady_clock::now();
    // One byte every 5 ms makes at most about 360 wake-ups, and handling them must fit in the 0.1
    // s that a 0.05 share of two seconds allows.
    std::thread sender([&] {
        while (secondsSince(start) < 1.8) {
            peer.write("x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    double share = cpuShareOf([&](std::atomic<bool>& stop) {
        char b[64];
        try {
            for (;;)
                mine.readWithYield(b, sizeof b, yieldWhenSet, &stop);
        } catch (const TSException& e) {
            EXPECT_EQ(e.code(), 9);
        }
    });
    // Set only after the measurement, so the competition lasts throughout. Both threads use locals
    // by reference and must be joined before the test returns.
    done = true;
    thief.join();
    sender.join();
    EXPECT_LT(share, 0.05);
}

// A connect that never completes (the neighbour is static and silent) with a
// yield function that answers false waits in cycles instead of spinning.
TEST(TSSocket, UnansweredConnectDoesNotSpin) {
    net_test::inNetworkNamespace([]() -> std::string {
        // The permanent neighbour entry lets the kernel send its connection request without
        // address resolution, whose failure could end the connect with an error. The address is
        // assigned to neither end, so no reply or refusal comes back.
        if (system("ip link add quiet0 type veth peer name quiet1 && ip addr add 10.77.0.1/24 dev quiet0 && "
                   "ip link set quiet0 up && ip link set quiet1 up && "
                   "ip neigh add 10.77.0.2 lladdr 02:00:00:00:00:02 dev quiet0 nud permanent") != 0)
            return "cannot set up the silent neighbour";
        std::string failure;
        double share = cpuShareOf([&](std::atomic<bool>& stop) {
            try {
                TSSocket s(AF_INET, SOCK_STREAM, 0);
                s.connectWithYield(TSIPAddress("10.77.0.2", 1, 80), yieldWhenSet, &stop);
                failure = "connected";
            } catch (const TSException& e) {
                if (e.code() != 9)
                    failure = std::string("unexpected failure: ") + e.message().c_str();
            }
        });
        // Checked before the share, which means little if the connect ended early. The worker has
        // been joined by now, so reading the text is not a race.
        if (!failure.empty())
            return failure;
        if (share >= 0.05)
            return "connect loop used " + std::to_string(share * 100) + "% CPU";
        return "";
    });
}

TEST(TSSocketSet, WaitsForTheFirstReadyMember) {
    TSSocketSet set;
    expectThrows([&] { set.waitForReadySocket(); }, "Socket set is empty.", 7, 0);
    auto [a, b] = connectedPair();
    auto [c, d] = connectedPair();
    set.add(a);
    set.add(c);
    EXPECT_EQ(set.maxDescriptor(), std::max(a.descriptor(), c.descriptor()));
    EXPECT_FALSE(set.wait(0));
    // This is the other end of c, so c becomes ready while a, though added first, still has no
    // input.
    d.write("!", 1);
    TSSocket ready = set.waitForReadySocket();
    EXPECT_TRUE(ready == c);
    EXPECT_TRUE(set.isReady(c));
    EXPECT_FALSE(set.isReady(a));
    set.remove(c);
    EXPECT_EQ(set.size(), 1u);
}

} // namespace
