// Every descriptor the library makes for itself is close-on-exec, so a
// program launched meanwhile (a kernel) holds none of our sockets: the
// kernel's own view, from /proc of a program started beside them, is the
// check.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "TSDescriptorHelpers.h"
#include "TSEndPoint.h"
#include "TSIPAddress.h"
#include "TSSocket.h"

namespace {

int neverYield(void*, TSYieldRecord*) { return 0; }

// The sockets a program started now holds, by inode, as it lists its own
// descriptors ("N -> socket:[INODE]").
std::set<unsigned long> socketsOfAChild() {
    std::set<unsigned long> held;
    FILE* listing = ::popen("/usr/bin/timeout 10 /bin/ls -l /proc/self/fd", "re");
    if (listing == nullptr)
        return {0};
    char line[512];
    while (std::fgets(line, sizeof line, listing) != nullptr) {
        unsigned long inode = 0;
        if (const char* socket = std::strstr(line, "socket:["); socket && std::sscanf(socket, "socket:[%lu]", &inode) == 1)
            held.insert(inode);
    }
    ::pclose(listing);
    return held;
}

unsigned long inodeOf(int descriptor) {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 ? static_cast<unsigned long>(status.st_ino) : 0;
}

}  // namespace

TEST(CloseOnExec, SocketsTheLibraryMakesStayOutOfLaunchedPrograms) {
    // The shared-memory link's connection point: a listener on 127.0.0.1,
    // a connector, and the connection accepted in place and as a new end.
    TSEndPoint listener(1, 1, TSIPAddress(TSString("127.0.0.1"), 1, 0));
    ASSERT_EQ(listener.Listen(), 0);
    const unsigned short port = listener.LocalPort();
    auto connect = [port] {
        auto connector = std::make_unique<TSEndPoint>(1, 1, TSIPAddress(TSString("127.0.0.1"), 1, port));
        connector->ConnectWithYield(neverYield, nullptr);
        return connector;
    };
    auto first = std::async(std::launch::async, connect);
    std::unique_ptr<TSEndPoint> accepted(listener.AcceptEndPointWithYield(neverYield, nullptr));
    std::unique_ptr<TSEndPoint> firstConnector = first.get();
    std::unique_ptr<TSEndPoint> copy(accepted->Duplicate());

    TSEndPoint inPlace(1, 1, TSIPAddress(TSString("127.0.0.1"), 1, 0));
    ASSERT_EQ(inPlace.Listen(), 0);
    const unsigned short secondPort = inPlace.LocalPort();
    auto second = std::async(std::launch::async, [secondPort] {
        auto connector = std::make_unique<TSEndPoint>(1, 1, TSIPAddress(TSString("127.0.0.1"), 1, secondPort));
        connector->ConnectWithYield(neverYield, nullptr);
        return connector;
    });
    inPlace.AcceptWithYield(neverYield, nullptr);
    std::unique_ptr<TSEndPoint> secondConnector = second.get();

    // The plain helpers the device layer makes its sockets with.
    const int plain = ts_socket();
    ASSERT_GE(plain, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof loopback;
    ASSERT_EQ(ts_bind(plain, reinterpret_cast<sockaddr*>(&loopback), length), 0);
    ASSERT_EQ(ts_listen(plain, 1), 0);
    ASSERT_EQ(ts_getsockname(plain, reinterpret_cast<sockaddr*>(&loopback), &length), 0);
    const int dialer = ts_socket();
    ASSERT_EQ(ts_connect(dialer, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    const int plainAccepted = ts_accept(plain, nullptr, nullptr);
    ASSERT_GE(plainAccepted, 0);

    const std::set<int> ours = {listener.Socket().descriptor(),
                                accepted->Socket().descriptor(),
                                firstConnector->Socket().descriptor(),
                                copy->Socket().descriptor(),
                                inPlace.Socket().descriptor(),
                                secondConnector->Socket().descriptor(),
                                plain,
                                dialer,
                                plainAccepted};
    for (int descriptor : ours) {
        SCOPED_TRACE(descriptor);
        ASSERT_GE(descriptor, 0);
        EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
    }
    const std::set<unsigned long> held = socketsOfAChild();
    for (int descriptor : ours)
        EXPECT_EQ(held.count(inodeOf(descriptor)), 0u) << "a launched program holds our descriptor " << descriptor;

    ::close(plain);
    ::close(dialer);
    ::close(plainAccepted);
}
