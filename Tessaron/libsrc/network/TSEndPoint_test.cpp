/*
 * Checks end points and end point sets against real loopback sockets: connecting, accepting in
 * place or into a new end point, yielding transfers, shared and duplicated sockets, and waiting on
 * a set. Each test makes a listener on port 0, calls Listen() and only then reads LocalPort(),
 * because that port is what its clients connect to. Results are compared with what the kernel
 * reports through getsockopt, fcntl and the ss tool. The two trace tests assert nothing
 * themselves; they run system calls in a fixed order between marker calls, for a checker that
 * reads the trace.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "FailureSupport.h"
#include "TSEndPoint.h"

namespace {

using found_test::expectThrows;

// Does no waiting of its own and returns 0; the tests expect the yielding calls to finish with it.
int neverYield(void*, TSYieldRecord*) { return 0; }

// The value starts at -1, so a getsockopt that fails cannot pass for an option that is off (0) or
// on (1).
int optionOf(const TSEndPoint& e, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(e.Socket().descriptor(), level, name, &value, &length), 0);
    return value;
}

// The loopback connection point of the shared-memory transport: a listener
// on 127.0.0.1 with a port the system chooses, a connector that connects
// with a yield function, both with keep-alive, then bytes both ways.
TEST(TSEndPoint, LoopbackConnectionPoint) {
    TSEndPoint listener(1, 1, TSIPAddress(TSString("127.0.0.1"), 1, 0));
    EXPECT_EQ(listener.Listen(), 0);
    unsigned short port = listener.LocalPort();
    ASSERT_NE(port, 0);
    int listeningDescriptor = listener.Socket().descriptor();

    std::unique_ptr<TSEndPoint> connector;
    // Connecting runs in a second thread while this one accepts. The listener is already
    // listening, so either side may come first.
    auto connected = std::async(std::launch::async, [&] {
        connector = std::make_unique<TSEndPoint>(1, 1, TSIPAddress(TSString("127.0.0.1"), 1, port));
        connector->ConnectWithYield(neverYield, nullptr);
        connector->SetSocketOption(1);
    });
    listener.AcceptWithYield(neverYield, nullptr);
    listener.SetOption(1);
    // get() waits for the connecting thread, so connector may be used from here on, and it
    // rethrows anything that thread threw.
    connected.get();

    // In place: the same descriptor number now names the connection.
    EXPECT_EQ(listener.Socket().descriptor(), listeningDescriptor);
    EXPECT_EQ(optionOf(listener, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(optionOf(*connector, SOL_SOCKET, SO_KEEPALIVE), 1);
    // SO_ACCEPTCONN is 1 on a listening socket. Reading 0 under the same number shows that the
    // connection has replaced the listener.
    EXPECT_EQ(optionOf(listener, SOL_SOCKET, SO_ACCEPTCONN), 0);
    // The connect leaves the socket non-blocking.
    EXPECT_TRUE(fcntl(connector->Socket().descriptor(), F_GETFL) & O_NONBLOCK);

    const char hello[] = "hello";
    EXPECT_EQ(connector->WriteWithYield(hello, 5, neverYield, nullptr), 5);
    char buffer[16] = {};
    EXPECT_EQ(listener.ReadWithYield(buffer, sizeof buffer, neverYield, nullptr), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(listener.Write("ok", 2), 2);
    EXPECT_EQ(connector->ReadWithYield(buffer, sizeof buffer, neverYield, nullptr), 2);

    connector->Close();
    connector->Close();  // safe twice
    EXPECT_EQ(listener.ReadWithYield(buffer, sizeof buffer, neverYield, nullptr), 0);  // end of input
    expectThrows([&] { connector->Write("x", 1); }, "Socket is closed.", 7, 0);
}

// ss(8) sees the listening socket on the port LocalPort names, with the
// backlog of 256.
TEST(TSEndPoint, ListenSeenBySs) {
    TSEndPoint listener(1, 7, TSIPAddress("127.0.0.1", 1, 0));  // type 7: a stream
    listener.Listen();
    std::string port = std::to_string(listener.LocalPort());
    // The -H option drops the header, so the first line of output is already the socket, and
    // timeout ends a hanging ss after 20 seconds.
    std::string command = "timeout 20 ss -tlnH 'sport = :" + port + "'";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            output += buffer;
        pclose(pipe);
    }
    // State, Recv-Q, Send-Q (the backlog for a listener), local address.
    char state[32] = {}, local[128] = {};
    unsigned queued = 9, backlog = 0;
    // The widths 31 and 127 leave one byte for the terminator in the arrays of 32 and 128. Without
    // output sscanf finds no fields and the test stops here.
    ASSERT_EQ(std::sscanf(output.c_str(), "%31s %u %u %127s", state, &queued, &backlog, local), 4) << output;
    EXPECT_STREQ(state, "LISTEN");
    // Linux caps a backlog at net.core.somaxconn, so 256 shows only where that limit is at least
    // 256.
    EXPECT_EQ(backlog, 256u);
    EXPECT_EQ(std::string(local), "127.0.0.1:" + port);
}

TEST(TSEndPoint, ConstructionAndKinds) {
    expectThrows([] { TSEndPoint(5, 1, TSIPAddress()); }, "Ip protocol not recognized.", 3, 0);
    TSEndPoint odd(1, 7, TSIPAddress("127.0.0.1", 1, 0));
    EXPECT_EQ(odd.Socket().socketType(), 1);
    EXPECT_EQ(odd.SocketType(), 1);
    EXPECT_EQ(odd.Protocol(), 1);

    TSEndPoint datagram(1, 2, TSIPAddress("127.0.0.1", 1, 9));
    expectThrows([&] { datagram.WriteWithYield("x", 1, neverYield, nullptr); },
                 "Socket type does not supported handling non-blocked write.", 14, 0);
    // The null buffer is never to be reached: the kind of the socket has to be refused first.
    expectThrows([&] { datagram.ReadWithYield(nullptr, 0, neverYield, nullptr); },
                 "Socket type does not support handling non-blocked read.", 14, 0);
    expectThrows([&] { datagram.AcceptWithTimeout(0.01); },
                 "Socket is not a stream socket, address required for Read().", 30, 0);
}

TEST(TSEndPoint, AcceptEndPointKeepsListeningAndNamesThePeer) {
    TSEndPoint listener(1, 1, TSIPAddress("127.0.0.1", 1, 0));
    listener.Listen();
    TSIPAddress target("127.0.0.1", 1, listener.LocalPort());
    // The second round succeeds only if the first accept left the listener listening.
    for (int round = 0; round < 2; ++round) {
        TSEndPoint client(1, 1, target);
        // The kernel completes the connection through the backlog, so Connect() returns before
        // anyone accepts and one thread can play both sides.
        client.Connect();
        std::unique_ptr<TSEndPoint> accepted(listener.AcceptEndPointWithTimeout(5.0));
        std::unique_ptr<TSIPAddress> clientSide(client.Socket().localAddress());
        // Comparing addresses ignores the port, which is why the port has its own check.
        EXPECT_TRUE(accepted->Address() == *clientSide);
        EXPECT_EQ(accepted->Address().port(), clientSide->port());
        EXPECT_EQ(std::string(accepted->Address().presentationName().c_str()), "127.0.0.1");
    }
}

TEST(TSEndPoint, CopiesShareDuplicatesDoNot) {
    TSEndPoint a(1, 1, TSIPAddress("127.0.0.1", 1, 0));
    TSEndPoint copy(a);
    std::unique_ptr<TSEndPoint> dup(a.Duplicate());
    EXPECT_TRUE(a == copy);
    EXPECT_FALSE(a == *dup);
    EXPECT_TRUE(a < *dup);
    // These numbers name no option and must be ignored without an error.
    for (int option : {7, 9, 13})
        EXPECT_EQ(a.SetOption(option), 0);
    // The copy shares its socket with a, so closing it makes a unusable as well.
    copy.Close();
    expectThrows([&] { a.Listen(); }, "Socket is closed.", 7, 0);
}

TEST(TSEndPointSet, EmptyAndReady) {
    TSEndPointSet set;
    EXPECT_FALSE(set.HasDataQWithTimeout(0));
    expectThrows([&] { set.waitForReadyEndPoint(); }, "Socket set is empty.", 7, 0);

    TSEndPoint listener(1, 1, TSIPAddress("127.0.0.1", 1, 0));
    listener.Listen();
    TSEndPoint idle(1, 1, TSIPAddress("127.0.0.1", 1, 0));
    idle.Listen();
    set.add(listener);
    set.add(idle);
    set.add(listener);  // already present: the first stays
    EXPECT_EQ(set.size(), 2u);
    TSEndPoint client(1, 1, TSIPAddress("127.0.0.1", 1, listener.LocalPort()));
    client.Connect();
    // A connection waiting to be accepted counts as input on a listener. Only listener has one, so
    // the wait must return it and not idle.
    TSEndPoint& ready = set.waitForReadyEndPoint();
    EXPECT_TRUE(ready == listener);
    EXPECT_TRUE(set.isReady(listener));
    EXPECT_FALSE(set.isReady(idle));
}

} // namespace

namespace {

// Scenarios that test_strace.py runs under strace: the system calls they make
// are checked there. close(-1000 - n) marks where option n starts, and
// close(-2000) the end; both fail at once and change nothing.
void mark(int n) { close(n); }

TEST(TSEndPointTrace, OptionsBySystemCalls) {
    TSEndPoint e(1, 1, TSIPAddress("127.0.0.1", 1, 0));
    // Runs through the unassigned numbers 7, 9 and 13 too. Option 6, for example, starts after
    // close(-1006).
    for (int option = 0; option <= 13; ++option) {
        mark(-1000 - option);
        e.SetOption(option);
    }
    // The end point is still alive here, so its own close falls after the end marker.
    mark(-2000);
}

TEST(TSEndPointTrace, EachDescriptorClosesOnce) {
    {
        TSEndPoint listener(1, 1, TSIPAddress("127.0.0.1", 1, 0));
        listener.Listen();
        TSEndPoint copy(listener);
        std::unique_ptr<TSEndPoint> dup(listener.Duplicate());
        TSEndPoint client(1, 1, TSIPAddress("127.0.0.1", 1, listener.LocalPort()));
        client.Connect();
        std::unique_ptr<TSEndPoint> accepted(listener.AcceptEndPoint());
        // The first accept has taken client off the queue. Without a second connection waiting,
        // Accept() below would block the only thread.
        TSEndPoint client2(1, 1, TSIPAddress("127.0.0.1", 1, listener.LocalPort()));
        client2.ConnectWithYield(neverYield, nullptr);
        listener.Accept();  // the listening descriptor now names the connection
        copy.Close();       // closes for every copy
        listener.Close();   // already closed: nothing
        TSSocket broken(9999, SOCK_STREAM, 0);
        broken.close();
    }
    // The block has ended, so the closes made by the destructors come before this marker.
    mark(-2000);
}

} // namespace
