// Whole-file locks against independent peers: a Python process using fcntl
// record locks, and util-linux lslocks reading the kernel's lock table.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "FileTestSupport.h"
#include "TSException.h"
#include "TSFileHandle.h"
#include "TSFileManager.h"

namespace ts_file_locks_test {
using namespace found_test;
using namespace std::chrono_literals;

namespace {

// Waits for a POSIX write lock on argv[1] (F_SETLKW), says "locked", holds it
// until its standard input closes or says "release", then says "released".
const char* kLockPeer = R"PY(
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
print("waiting", flush=True)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.readline()
fcntl.lockf(fd, fcntl.LOCK_UN)
print("released", flush=True)
)PY";

// Answers whether a non-blocking POSIX write lock on argv[1] can be taken.
const char* kTryLock = R"PY(
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("free")
except OSError:
    print("held")
)PY";

std::string tryLock(const std::string& path)
{
    return run({kPython, "-c", kTryLock, path}).output;
}

// lslocks' "TYPE MODE" for the file, empty when the kernel lists no lock on
// it.  Matched by device and inode: lslocks cannot name the path of a lock that belongs
// to an open file description rather than a process.
std::string lslocksFor(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return "";
    RunResult r = run({"/usr/bin/lslocks", "--noheadings", "--raw", "--output", "TYPE,MODE,MAJ:MIN,INODE"});
    std::string inode = " " + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + " " +
                        std::to_string(st.st_ino);
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > inode.size() && line.compare(line.size() - inode.size(), inode.size(), inode) == 0)
            return line.substr(0, line.size() - inode.size());
    }
    return "";
}

void touchThroughOtherDescriptors(const std::string& path)
{
    // What the record-file code does between lock and unlock: open, read,
    // write and close the same file through descriptors of its own.
    TSSmartPointer<TSFileHandle> w = TSFileHandle::openForWriting(path.c_str());
    TSData bytes("record\n", 7);
    w->writeData(bytes);
    w->close();
    TSSmartPointer<TSFileHandle> r = TSFileHandle::openForReading(path.c_str());
    EXPECT_EQ(r->readData()->getTotalLength(), 7u);
    r->close();
    int fd = ::open(path.c_str(), O_RDONLY);
    ::close(fd);
}

} // namespace

TEST(TSFileLocks, PeerWaitsWhileHeldThroughOtherDescriptorsAndGetsItAtUnlock)
{
    ScratchDir dir;
    std::string path = dir.file("record", "");
    TSFileManager fm;
    fm.lockFileAtPath(path.c_str());
    EXPECT_EQ(tryLock(path), "held\n");
    EXPECT_EQ(lslocksFor(path), "OFDLCK WRITE");

    Child peer({kPython, "-c", kLockPeer, path});
    ASSERT_EQ(peer.readLine(10s), "waiting");
    touchThroughOtherDescriptors(path);
    touchThroughOtherDescriptors(path);
    EXPECT_EQ(peer.readLine(500ms), std::nullopt) << "the peer got the lock while we held it";
    EXPECT_EQ(tryLock(path), "held\n");

    auto released = std::chrono::steady_clock::now();
    fm.unlockFileAtPath(path.c_str());
    ASSERT_EQ(peer.readLine(10s), "locked");
    EXPECT_LT(std::chrono::steady_clock::now() - released, 2s);
    EXPECT_EQ(lslocksFor(path), "POSIX WRITE"); // the peer's, and ours is gone

    // Now the peer holds it: we see it, and our lock waits for the peer.
    EXPECT_TRUE(fm.isFileAtPathLocked(path.c_str()));
    std::thread letGo([&] {
        std::this_thread::sleep_for(300ms);
        peer.write("release\n");
    });
    auto start = std::chrono::steady_clock::now();
    fm.lockFileAtPath(path.c_str());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    letGo.join();
    EXPECT_EQ(peer.readLine(10s), "released");
    EXPECT_FALSE(fm.isFileAtPathLocked(path.c_str())) << "our own lock is not reported";
    fm.unlockFileAtPath(path.c_str());
    EXPECT_EQ(tryLock(path), "free\n");
    EXPECT_FALSE(fm.isFileAtPathLocked(path.c_str()));
    EXPECT_FALSE(fm.isFileAtPathLocked((dir / "missing").c_str()));
}

TEST(TSFileLocks, LockingCreatesTheFileWithMode0666WithoutTouchingTheUmask)
{
    ScratchDir dir;
    std::string path = dir / "fresh";
    TSFileManager fm;
    mode_t old = ::umask(077);
    fm.lockFileAtPath(path.c_str());
    EXPECT_EQ(::umask(old), 077u);
    EXPECT_EQ(modeOf(path), 0666u);
    fm.unlockFileAtPath(path.c_str());
    // Unlocking never creates a file.
    fm.unlockFileAtPath((dir / "never-locked").c_str());
    EXPECT_EQ(modeOf(dir / "never-locked"), static_cast<mode_t>(-1));
}

TEST(TSFileLocks, DeletingALockedFileDeletesItAndWaitsForOtherHolders)
{
    ScratchDir dir;
    TSFileManager fm;

    std::string ours = dir.file("ours", "x");
    fm.lockFileAtPath(ours.c_str());
    fm.deleteFileAtPath(ours.c_str());
    EXPECT_EQ(modeOf(ours), static_cast<mode_t>(-1)) << "the file came back";

    std::string theirs = dir.file("theirs", "x");
    Child peer({kPython, "-c", kLockPeer, theirs});
    ASSERT_EQ(peer.readLine(10s), "waiting");
    ASSERT_EQ(peer.readLine(10s), "locked");
    std::thread letGo([&] {
        std::this_thread::sleep_for(300ms);
        peer.write("release\n");
    });
    auto start = std::chrono::steady_clock::now();
    fm.deleteFileAtPath(theirs.c_str());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    letGo.join();
    EXPECT_EQ(modeOf(theirs), static_cast<mode_t>(-1));
    EXPECT_EQ(lslocksFor(theirs), "");

    fm.deleteFileAtPath((dir / "missing").c_str()); // nothing to do
}

TEST(TSFileLocks, BadPathsThrowWithTheOperationAndErrno)
{
    ScratchDir dir;
    std::string target = dir.file("target", "keep");
    ::symlink(target.c_str(), (dir / "link").c_str());
    std::string folder = dir.dir("folder");
    TSFileManager fm;

    struct Case {
        std::string path;
        int err;
    } cases[] = {
        {dir / "link", ELOOP},            // a link to elsewhere is not followed
        {folder, EISDIR},                 // a folder cannot be opened for writing
        {dir / "no/such/file", ENOENT},   // a missing folder is not created
        {target + "/below", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            fm.lockFileAtPath(c.path.c_str());
            ADD_FAILURE() << "no exception";
        } catch (const TSException& e) {
            EXPECT_EQ(std::string(e.message().c_str()), "Open failed in TSFileManager::lockFileAtPath");
            EXPECT_EQ(e.code(), 4);
            EXPECT_EQ(e.errnoValue(), c.err);
        }
    }
    EXPECT_EQ(readWholeFile(target), "keep");
    EXPECT_EQ(tryLock(target), "free\n");
}
}  // namespace ts_file_locks_test
