/*
 * Checks the shared log stream against real files: when text reaches the file, which files are
 * refused, how another lock holder delays or stops a write, and whether lines stay whole under
 * competing writers. The fixture gives each test a fresh temporary folder and removes it
 * afterwards. Contents are read back through a separate ifstream, so a test sees only what has
 * left the stream's own buffer.
 */
#include "TSLockedStream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "TSFileLockingMutexHandle.h"
#include "TSThreadModule.h"

namespace {

class LockedStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ts-locked-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::string folder;
};

constexpr auto kAppend = std::ios_base::app | std::ios_base::out;

TEST_F(LockedStreamTest, WritesFlushedOwnerOnlyAndSameTextBothForms) {
    std::string path = folder + "/one.log";
    auto stream = TSLockedStream::create(path.c_str(), kAppend);
    *stream << TSString("entry\n");
    // Flushed: visible before the stream goes.
    EXPECT_EQ(read(path), "entry\n");
    *stream << 0.5f << ' ' << 0.5 << ' ' << 42 << ' ' << 'c' << "\n" << std::flush;
    // These must give the same text as the << forms above. They reach the file only with the
    // std::flush that follows.
    stream->write(0.5f);
    stream->write(' ');
    stream->write(0.5);
    stream->write(std::flush);
    EXPECT_EQ(read(path), "entry\n0.5 0.5 42 c\n0.5 0.5");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LockedStreamTest, NullTextFailsTheStreamAndLaterInsertionsWriteNothing) {
    std::string path = folder + "/null.log";
    auto stream = TSLockedStream::create(path.c_str(), kAppend);
    stream->write(static_cast<const char*>(nullptr));
    *stream << TSString("lost");
    EXPECT_EQ(read(path), "");
}

TEST_F(LockedStreamTest, RefusedFilesWriteNothing) {
    // A missing folder, a planted symbolic link, a FIFO: each gives a failed
    // stream, reports nothing and changes nothing.
    std::string target = folder + "/target";
    { std::ofstream(target) << "keep"; }
    std::string link = folder + "/planted.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string fifo = folder + "/fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each path fails for its own reason: O_CREAT makes no folders, O_NOFOLLOW refuses the link,
    // and O_NONBLOCK makes opening the FIFO, which has no reader, fail at once instead of hanging
    // the test.
    for (const std::string& path : {folder + "/missing/x.log", link, fifo}) {
        auto stream = TSLockedStream::create(path.c_str(), kAppend);
        EXPECT_FALSE(stream->good()) << path;
        *stream << TSString("text");
    }
    EXPECT_EQ(read(target), "keep");
}

TEST_F(LockedStreamTest, AnotherUsersFileIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    std::string path = folder + "/foreign.log";
    { std::ofstream(path) << "theirs"; }
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    // Root is not stopped by the file's permission bits, so the refusal has to come from the owner
    // check.
    auto stream = TSLockedStream::create(path.c_str(), kAppend);
    EXPECT_FALSE(stream->good());
    *stream << TSString("mine");
    EXPECT_EQ(read(path), "theirs");
}

TEST_F(LockedStreamTest, AnOutsideHolderOfTheLockDelaysAWrite) {
    std::string path = folder + "/delayed.log";
    auto stream = TSLockedStream::create(path.c_str(), kAppend);
    // flock(1) on the lock file of the base name holds the lock for 2 s.
    std::string lockFile = std::string(TSSyncObjectPath("delayed.log").c_str());
    // flock stays in the background while the shell returns after 0.3 s, by when the lock should
    // be taken. About 1.7 s of the 2 s hold then remain, so the 1.2 s bound below leaves half a
    // second of slack.
    std::string command = "flock '" + lockFile + "' sleep 2 & sleep 0.3";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto start = std::chrono::steady_clock::now();
    *stream << TSString("late\n");
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(waited, 1.2);
    EXPECT_LT(waited, 10.0);
    EXPECT_EQ(read(path), "late\n");
}

// A write that may give up asks, while another holder keeps the file's
// lock, whether to, and writes nothing once told so; a free lock is taken
// even when it would give up. A stream with nothing left to write closes
// without waiting for the lock.
TEST_F(LockedStreamTest, AWriteThatMayGiveUpTakesOnlyAFreeLockOnceItDoes) {
    std::string path = folder + "/giveup.log";
    auto stream = TSLockedStream::create(path.c_str(), kAppend);
    TSFileLockingMutexHandle other("giveup.log");
    ASSERT_TRUE(other.Lock());
    int asked = 0;
    // The answer turns true at the third question, so a count of exactly 3 shows that it was asked
    // while the lock was taken and not again afterwards.
    EXPECT_FALSE(stream->writeUnlessStuck("held\n", [&] { return ++asked == 3; }));
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(read(path), "");
    ASSERT_TRUE(other.Unlock());
    EXPECT_TRUE(stream->writeUnlessStuck("free\n", [] { return true; }));
    EXPECT_EQ(read(path), "free\n");
    ASSERT_TRUE(other.Lock());
    // Closing on a second thread turns an unwanted wait for the lock into a timeout rather than a
    // hang. The unlock comes before the last wait so that even such a close can end.
    auto closed = std::async(std::launch::async, [&stream] { stream.release(); });
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_TRUE(other.Unlock());
    closed.wait();
    EXPECT_EQ(read(path), "free\n");
}

// The two files share a base name and so one lock. Child 0 writes lines of 97 a's and child 1 of
// 97 b's, so a torn line shows as a wrong length or mixed letters. With 10000 lines from each
// child, each file must hold 20000.
TEST_F(LockedStreamTest, TwoProcessesAndThreadsNeverTearALine) {
    ASSERT_EQ(mkdir((folder + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "/b").c_str(), 0700), 0);
    std::string shared = folder + "/a/same.log";
    std::string other = folder + "/b/same.log";
    const int lines = 10000;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // Ends a stuck child by a signal, so that waitpid returns and WIFEXITED is false.
            alarm(60);
            auto stream = TSLockedStream::create(shared.c_str(), kAppend);
            auto second = TSLockedStream::create(other.c_str(), kAppend);
            std::string body(97, char('a' + c));
            for (int i = 0; i < lines; ++i) {
                *stream << TSString((body + "\n").c_str());
                *second << TSString((body + "\n").c_str());
            }
            // Leaves without running TearDown, which would delete the folder while others use it.
            // Destructors are skipped too, but the TSString form has already flushed each line.
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const std::string& path : {shared, other}) {
        std::istringstream all(read(path));
        std::string line;
        int count = 0;
        while (std::getline(all, line)) {
            ++count;
            ASSERT_EQ(line.size(), 97u) << path << " line " << count;
            ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << path << " line " << count;
        }
        EXPECT_EQ(count, 2 * lines) << path;
    }
}

TEST_F(LockedStreamTest, DumpNamesItsParts) {
    auto stream = TSLockedStream::create((folder + "/dump.log").c_str(), kAppend);
    std::ostringstream out;
    out << *stream;
    // rfind limited to position 0 is a starts-with test. The stream's address differs between
    // runs, so only the text around it is compared.
    EXPECT_EQ(out.str().rfind("<TSLockedStream><theLock><TSSmartPointer", 0), 0u) << out.str();
    EXPECT_NE(out.str().find("</theStream><ownTheStream>1</ownTheStream></TSLockedStream>"), std::string::npos);
}

}  // namespace
