#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TSSystemErrors.h"

namespace {

// Real failures of socket calls become the link errors a peer's loss or
// absence should give.
TEST(TSSystemErrors, SocketFailuresBecomeLinkErrors) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(listener);  // nothing listens on that port now

    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(TSLinkErrorForErrno(errno), 41);
    close(client);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    ASSERT_LT(send(pair[0], "x", 1, MSG_NOSIGNAL), 0);
    EXPECT_EQ(TSLinkErrorForErrno(errno), 1);
    close(pair[0]);

    EXPECT_EQ(TSLinkErrorForErrno(0), 0);
    EXPECT_EQ(TSLinkErrorForErrno(EDOM), -1);
}

} // namespace
