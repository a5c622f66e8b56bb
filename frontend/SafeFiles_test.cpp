#include "SafeFiles.h"
#include "TestWorld.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include "InterruptRounds.h"

TEST(SafeFilesTest, FinalLinkTargetFollowsTheWholeChain) {
    TestWorld world("ks-safefiles");
    const std::string r = world.root();
    const std::string real = world.write("dots/real.conf", "x");
    world.write("conf/keep", "");
    struct Link {
        const char* at;
        std::string to;
    } links[] = {
        {"conf/absolute", real},
        {"conf/relative", "../dots/real.conf"},
        {"conf/chain", "relative"},
        {"conf/dangling", "../dots/new.conf"},
        {"conf/loop1", "loop2"},
        {"conf/loop2", "loop1"},
    };
    for (const Link& l : links) ASSERT_EQ(symlink(l.to.c_str(), world.path(l.at).c_str()), 0) << l.at;

    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"conf/keep", r + "/conf/keep"},
        {"conf/absolute", real},
        {"conf/relative", r + "/conf/../dots/real.conf"},
        {"conf/chain", r + "/conf/../dots/real.conf"},
        // The target of a dangling link is where a new file belongs.
        {"conf/dangling", r + "/conf/../dots/new.conf"},
        {"conf/missing", r + "/conf/missing"},
    };
    for (const Case& c : cases) EXPECT_EQ(finalLinkTarget(world.path(c.path)), c.expected) << c.path;

    errno = 0;
    EXPECT_EQ(finalLinkTarget(world.path("conf/loop1")), "");
    EXPECT_EQ(errno, ELOOP);
}

// A signal that ends the run while a file is being replaced leaves either the
// old or the new file, never the temporary copy beside it.
TEST(SafeFilesTest, InterruptWhileReplacingLeavesNoCopy) {
    TestWorld world("ks-safefiles-signal");
    const std::string target = world.write("conf/credentials", "old");
    const std::vector<std::string> left = interruptWhileFilesAreMade(
        world.root() + "/conf", 40,
        [&] { return writeFileAtomically(target, std::string(1 << 20, 'n'), 0600, false); }, "credentials");
    EXPECT_TRUE(left.empty()) << left.size() << " copies left, the first " << left.front();
}
