/*
 * Checks the POSIX and System V segment kinds against real kernel objects, looking at them from
 * outside through pythonStat, shmctl and a child running as another user, so that the class's own
 * bookkeeping is not its only witness. Names are drawn afresh because /dev/shm, /tmp and System V
 * keys are shared by the whole machine. The segments' destructors are defaulted and release
 * nothing, so a test that creates one must remove it through Destroy or Unlink, and an ASSERT that
 * stops it earlier leaves the object behind.
 */
#include "TSSharedMemorySegment.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "FailureSupport.h"
#include "TSRandomString.h"

namespace {

std::string freshName() { return std::string("t") + TSRandomString(8).characters() + "_shm"; }

// What python's os.stat says of the object (mode and size), independent of us.
std::string pythonStat(const std::string& path) {
    // For a missing path python prints its traceback to the discarded error stream and nothing to
    // the pipe, so callers read an empty string as "no such object".
    std::string command = "python3 -c \"import os,sys; s=os.stat(sys.argv[1]); print(oct(s.st_mode & 0o777), s.st_size)\" " +
                          path + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    char line[128] = {0};
    if (pipe == nullptr)
        return "";
    if (fgets(line, sizeof line, pipe) == nullptr)
        line[0] = 0;
    pclose(pipe);
    std::string text = line;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Runs the call in a child that has dropped to user nobody; its result.
template <class F>
int asNobody(F&& call) {
    pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user is dropped, the process may no longer change its
        // group. Exit code 100 lies outside TSSegmentResult (1 to 8), so a failed drop cannot pass
        // for an answer.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(100);
        // _exit keeps the child from running the remaining tests or flushing output buffers copied
        // from the parent.
        _exit(call());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal, such as SIGBUS, gives -1, which matches no result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SharedMemorySegment, PosixCreateOpenAndDestroy) {
    ASSERT_EQ(TSSharedMemorySegment::availableKind(), 1);
    const std::string name = freshName();
    TSPosixSharedMemorySegment creator(name.c_str(), 200120);
    ASSERT_EQ(creator.Create(), TSSegmentOK);
    EXPECT_EQ(pythonStat("/dev/shm/" + name), "0o600 200120");
    // Index 200119 is the last of 200120 bytes, so this read also shows that the mapping reaches
    // the full length.
    EXPECT_EQ(static_cast<unsigned char*>(creator.bytes)[200119], 0) << "zero-filled";
    static_cast<unsigned char*>(creator.bytes)[5] = 42;

    TSPosixSharedMemorySegment second(name.c_str(), 200120);
    EXPECT_EQ(second.Create(), TSSegmentExists);
    EXPECT_EQ(static_cast<unsigned char*>(creator.bytes)[5], 42) << "an existing segment is left alone";
    second.Detach();

    TSPosixSharedMemorySegment opener(name.c_str(), 200120);
    ASSERT_EQ(opener.Open(), TSSegmentOK);
    EXPECT_EQ(static_cast<unsigned char*>(opener.bytes)[5], 42);
    EXPECT_EQ(opener.objectSize, 200120u);
    // Only root can become nobody. Mode 0600 makes the open itself fail there, hence
    // TSSegmentAccessDenied and not TSSegmentNotOurs, which takes an object that could be opened
    // and examined.
    if (getuid() == 0) {
        EXPECT_EQ(asNobody([&] { return int(TSPosixSharedMemorySegment(name.c_str(), 200120).Open()); }),
                  int(TSSegmentAccessDenied));
    }

    opener.Detach();
    EXPECT_EQ(opener.bytes, nullptr);
    EXPECT_EQ(opener.handle, -1);
    creator.Destroy();
    EXPECT_EQ(creator.bytes, nullptr);
    EXPECT_EQ(pythonStat("/dev/shm/" + name), "") << "the name is gone";
    creator.Destroy();  // twice does no harm
    creator.Unlink();
    EXPECT_EQ(TSPosixSharedMemorySegment(name.c_str(), 200120).Open(), TSSegmentNotFound);
}

// A segment's name goes with it only while the name still stands for it:
// once the other end removed it and a new segment took the name, the new
// one stays (one of ours here; another user's is refused by its owner too).
TEST(SharedMemorySegment, ANameTakenAgainStaysWhenTheOldSegmentGoes) {
    const std::string name = freshName();
    const std::string path = "/dev/shm/" + name;
    TSPosixSharedMemorySegment old(name.c_str(), 4096);
    ASSERT_EQ(old.Create(), TSSegmentOK);
    // Removes the name behind the old segment's back. Its mapping keeps the inode alive, so the
    // new object cannot get the same inode number and the two stay distinguishable.
    ASSERT_EQ(unlink(path.c_str()), 0);
    TSPosixSharedMemorySegment taken(name.c_str(), 8192);
    ASSERT_EQ(taken.Create(), TSSegmentOK);
    old.Destroy();
    EXPECT_EQ(pythonStat(path), "0o600 8192") << "the segment now at the name was removed";
    taken.Destroy();
    EXPECT_EQ(pythonStat(path), "");
}

TEST(SharedMemorySegment, ShortObjectIsNotMapped) {
    const std::string name = freshName();
    // Planted by python: an object of 10 bytes under the link's name.
    ASSERT_EQ(std::system(("python3 -c \"open('/dev/shm/" + name + "','wb').write(bytes(10))\"").c_str()), 0);
    TSPosixSharedMemorySegment opener(name.c_str(), 200120);
    EXPECT_EQ(opener.Open(), TSSegmentShort);
    EXPECT_EQ(opener.bytes, nullptr);
    opener.Unlink();
    EXPECT_EQ(pythonStat("/dev/shm/" + name), "");
}

TEST(SharedMemorySegment, NameAloneUnlinksWithoutMapping) {
    const std::string name = freshName();
    TSPosixSharedMemorySegment creator(name.c_str(), 4096);
    ASSERT_EQ(creator.Create(), TSSegmentOK);
    TSPosixSharedMemorySegment byName(name.c_str());
    EXPECT_EQ(byName.length, 0u);
    EXPECT_EQ(std::string(byName.shmName.c_str()), "/" + name);
    byName.Unlink();
    EXPECT_EQ(pythonStat("/dev/shm/" + name), "");
    // The mapping outlives the name, so only the unmapping is left to do.
    creator.Detach();

    // Equal by name, mapping and length; shmName is not compared.
    TSSharedMemorySegment a("x", 10), b("x", 10);
    b.shmName = "/x";
    EXPECT_TRUE(a.Equals(b));
    b.length = 11;
    EXPECT_TRUE(a.NotEquals(b));
}

TEST(SharedMemorySegment, SystemVKind) {
    const std::string name = freshName();
    TSSYSVSharedMemorySegment creator(name.c_str(), 200120);
    if (creator.Create() != TSSegmentOK)
        GTEST_SKIP() << "System V shared memory is not available here";
    shmid_ds status {};
    ASSERT_EQ(shmctl(creator.handle, IPC_STAT, &status), 0);
    EXPECT_EQ(status.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(status.shm_segsz, 200120u);
    EXPECT_EQ(pythonStat("/tmp/" + name), "0o600 0") << "the key file";

    EXPECT_EQ(TSSYSVSharedMemorySegment(name.c_str(), 200120).Create(), TSSegmentExists);
    TSSYSVSharedMemorySegment opener(name.c_str(), 200120);
    ASSERT_EQ(opener.Open(), TSSegmentOK);
    EXPECT_EQ(TSSYSVSharedMemorySegment(name.c_str(), 300000).Open(), TSSegmentShort);
    // The kernel keeps a removed System V segment until its last user detaches; with the opener
    // still attached, the IPC_STAT after Destroy would succeed.
    opener.Detach();
    // Saved first, because Destroy resets the creator's fields.
    const int id = creator.handle;
    creator.Destroy();
    EXPECT_NE(shmctl(id, IPC_STAT, &status), 0) << "the segment is removed";
    EXPECT_EQ(pythonStat("/tmp/" + name), "");
    EXPECT_EQ(TSSYSVSharedMemorySegment(name.c_str(), 200120).Open(), TSSegmentNotFound)
        << "opening never creates";

    // Unlink of a segment whose users died frees the segment too.
    TSSYSVSharedMemorySegment stale(name.c_str(), 4096);
    ASSERT_EQ(stale.Create(), TSSegmentOK);
    const int staleId = stale.handle;
    // Stands in for the death of the users, since the kernel detaches a process's segments when it
    // exits.
    stale.Detach();
    // This object knows just the name, so the key must come from the key file before that file is
    // removed.
    TSSYSVSharedMemorySegment(name.c_str()).Unlink();
    EXPECT_NE(shmctl(staleId, IPC_STAT, &status), 0);
    EXPECT_EQ(pythonStat("/tmp/" + name), "");
}

TEST(SharedMemorySegment, Dumps) {
    TSSharedMemorySegment plain("abc", 7);
    EXPECT_EQ(found_test::dumpOf(plain),
              "<TSSharedMemorySegment name=\"abc\" bytes=\"0\" length=\"7\"></TSSharedMemorySegment>");
    TSPosixSharedMemorySegment posix("abc");
    EXPECT_EQ(found_test::dumpOf(posix), "<TSPosixSharedMemorySegment name=\"abc\" shmName=\"/abc\" bytes=\"0\" "
                                         "length=\"0\" handle=\"-1\"></TSPosixSharedMemorySegment>");
    EXPECT_EQ(TSSharedMemorySegment().Create(), TSSegmentFailed);
    EXPECT_EQ(TSSharedMemorySegment().Open(), TSSegmentFailed);
}

}  // namespace
