#include "TSOpenWatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "SyncTestSupport.h"

namespace {

class OpenWatch : public ::testing::Test {
protected:
    void SetUp() override {
        folder = root.root;
        fifo = folder + "/k7x2q_shmffrdcon";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    // Opens the FIFO as a peer's Connect does, from another process, after
    // `delayMicroseconds`.
    pid_t peerOpens(unsigned delayMicroseconds) {
        pid_t child = fork();
        if (child == 0) {
            alarm(20);
            usleep(delayMicroseconds);
            int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            _exit(fd >= 0 ? 0 : 1);
        }
        return child;
    }
    static bool endedWell(pid_t child) {
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    synctest::TemporaryRoot root;
    std::string folder, fifo;
};

}  // namespace

// The wait's limit is far beyond any machine's delay: only the open can
// have ended it, which the answer says.
TEST_F(OpenWatch, AnotherProcessOpeningAWatchedFifoEndsTheWait) {
    TSOpenWatch watch({TSString((folder + "/missing").c_str()), TSString(fifo.c_str())});
    ASSERT_TRUE(watch.watching());
    for (unsigned delay : {0u, 20000u}) {
        SCOPED_TRACE(delay);
        pid_t peer = peerOpens(delay);
        EXPECT_TRUE(watch.wait(60000000));
        EXPECT_TRUE(endedWell(peer));
    }
}

TEST_F(OpenWatch, AnOpenBeforeTheWaitCountsAndOtherChangesDoNot) {
    TSOpenWatch watch({TSString(fifo.c_str())});
    ASSERT_TRUE(watch.watching());
    // Changes that are no open leave the wait to its limit.
    ASSERT_EQ(chmod(fifo.c_str(), 0640), 0);
    EXPECT_FALSE(watch.wait(1000));
    ASSERT_TRUE(endedWell(peerOpens(0)));
    EXPECT_TRUE(watch.wait(60000000));
    // Each open is taken once.
    EXPECT_FALSE(watch.wait(1000));
}

TEST_F(OpenWatch, WithNothingToWatchTheWaitIsItsLimit) {
    TSOpenWatch watch({TSString((folder + "/missing").c_str()), TSString()});
    EXPECT_FALSE(watch.watching());
    EXPECT_FALSE(watch.wait(1000));
}
