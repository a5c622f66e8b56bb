/*
 * Checks a file handle that wraps a C stream: how it opens, reads, writes, shares and closes it.
 * The tests use scratch files, pipes and the null device, and compare the handle's view with what
 * a separate read, stat or descriptor check reports. Data travels in chunked buffers, so reads are
 * checked for chunk sizes as well as content. Handles that own their stream close it when the last
 * copy goes, while those opened on a caller's descriptor or on standard output leave it open.
 * Failures must carry the message of the operation, a code and the errno.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "FileTestSupport.h"
#include "FailureSupport.h"
#include "TSException.h"
#include "TSFileHandle.h"

namespace ts_file_handle_test {
using namespace found_test;
using namespace std::chrono_literals;

namespace {

// Reads the lengths out of the dump because asking the buffer for its bytes would merge the
// chunks. The 11 skipped characters are the tag itself, and stoull stops at the closing tag after
// the digits.
std::vector<std::uint64_t> chunkLengths(TSData& data)
{
    // The dump lists every chunk's length in order.
    std::ostringstream dump;
    dump << data;
    std::vector<std::uint64_t> lengths;
    std::string s = dump.str();
    for (size_t at = s.find("<theLength>"); at != std::string::npos; at = s.find("<theLength>", at + 1))
        lengths.push_back(std::stoull(s.substr(at + 11)));
    return lengths;
}

bool closeOnExec(int fd)
{
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

} // namespace

TEST(TSFileHandle, ReadsWholeFilesInChunksOf1024)
{
    ScratchDir dir;
    std::string content;
    for (int i = 0; i < 2500; ++i)
        content += static_cast<char>('a' + i % 26);
    struct Case {
        std::string content;
        std::vector<std::uint64_t> chunks;
    } cases[] = {{"", {}}, {content, {1024, 1024, 452}}, {content.substr(0, 1024), {1024}}};
    // 2500 bytes split as 1024 + 1024 + 452. The two edge cases show that end of file adds no
    // empty chunk: an empty file gives none, and exactly 1024 bytes give just one.
    for (const Case& c : cases) {
        std::string path = dir.file("f", c.content);
        TSSmartPointer<TSFileHandle> h = TSFileHandle::openForReading(path.c_str());
        EXPECT_EQ(h->type(), 1);
        EXPECT_TRUE(closeOnExec(h->descriptor()));
        TSSmartPointer<TSData> data = h->readData();
        EXPECT_EQ(chunkLengths(*data), c.chunks);
        ASSERT_EQ(data->getTotalLength(), c.content.size());
        // A buffer without chunks gives a null pointer from getBytes(), which must not be passed
        // to std::string.
        if (!c.content.empty()) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->getBytes()), c.content.size()), c.content);
        }
    }
}

TEST(TSFileHandle, WritingCreatesMode0666OrEmptiesAndIsVisibleAtOnce)
{
    ScratchDir dir;
    std::string path = dir / "out";
    // This mask would normally turn 0666 into 0640, so finding 0666 below shows that the mode does
    // not depend on it. The second umask call restores the old mask and also returns the one in
    // force, which reveals whether opening the file altered it.
    mode_t old = ::umask(027);
    TSSmartPointer<TSFileHandle> h = TSFileHandle::openForWriting(path.c_str());
    EXPECT_EQ(::umask(old), 027u) << "the umask was changed";
    EXPECT_EQ(modeOf(path), 0666u);
    EXPECT_TRUE(closeOnExec(h->descriptor()));
    EXPECT_EQ(h->type(), 2);

    TSData data("hello, ", 7);
    data.appendBytes("world", 5);
    EXPECT_EQ(h->writeData(data), 12u);
    // Another reader sees the bytes before the handle is closed.
    EXPECT_EQ(readWholeFile(path), "hello, world");
    h->truncate(5);
    EXPECT_EQ(readWholeFile(path), "hello");
    // Moving to the end first makes tell() report the file's length after the cut, 5, and not
    // where the 12 written bytes stopped.
    h->seekToEnd();
    EXPECT_EQ(h->tell(), 5);
    h->close();
    EXPECT_EQ(h->descriptor(), -1);

    // An existing file is emptied and keeps its mode.
    ::chmod(path.c_str(), 0600);
    TSSmartPointer<TSFileHandle> again = TSFileHandle::openForReadingAndWriting(path.c_str());
    EXPECT_EQ(again->type(), 3);
    EXPECT_EQ(readWholeFile(path), "");
    EXPECT_EQ(modeOf(path), 0600u);
    TSData two("ab", 2);
    again->writeData(two);
    // Writing left the position after the two bytes, so without going back the read would find
    // nothing. The second read then shows that end of file gives an empty buffer, not an
    // exception.
    again->seekTo(0);
    EXPECT_EQ(again->readDataUpTo(10)->getTotalLength(), 2u);
    EXPECT_EQ(again->readDataUpTo(10)->getTotalLength(), 0u);
}

TEST(TSFileHandle, RewritingKeepsTheFileUntilTheNewContentIsCutToLength)
{
    ScratchDir dir;
    std::string path = dir.file("record", "4711\nolder and longer:FC\n");
    ::chmod(path.c_str(), 0600);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    TSSmartPointer<TSFileHandle> h = TSFileHandle::openForRewriting(path.c_str());
    EXPECT_EQ(h->type(), 2);
    EXPECT_TRUE(closeOnExec(h->descriptor()));
    // Not emptied on opening: that is what spares the file system a flush.
    EXPECT_EQ(readWholeFile(path), "4711\nolder and longer:FC\n");
    TSData shorter("4711\nnew:FM\n", 12);
    EXPECT_EQ(h->writeData(shorter), 12u);
    // The old content is 25 bytes and the new 12. Without this cut the last 13 old bytes would
    // still follow the new ones.
    h->truncate(12);
    h->close();
    EXPECT_EQ(readWholeFile(path), "4711\nnew:FM\n") << "no tail of the older content";
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The same inode number shows that the file was rewritten in place and not replaced by a new
    // one under the same name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(modeOf(path), 0600u);

    // Longer content grows it; a missing file is made as openForWriting makes it.
    TSData longer("4711\nnew:FM\nanother one:FC\n", 27);
    TSSmartPointer<TSFileHandle> again = TSFileHandle::openForRewriting(path.c_str());
    again->writeData(longer);
    again->truncate(27);
    again->close();
    EXPECT_EQ(readWholeFile(path), "4711\nnew:FM\nanother one:FC\n");
    TSSmartPointer<TSFileHandle> fresh = TSFileHandle::openForRewriting((dir / "fresh").c_str());
    EXPECT_EQ(modeOf(dir / "fresh"), 0666u);

    // Never through a link; a folder or a missing folder fails as for writing.
    ::symlink(path.c_str(), (dir / "link").c_str());
    std::string folder = dir.dir("folder");
    expectThrows([&] { TSFileHandle::openForRewriting((dir / "link").c_str()); },
                 "Fopen error when opening for writing.", 4, ELOOP);
    expectThrows([&] { TSFileHandle::openForRewriting(folder.c_str()); }, "Fopen error when opening for writing.", 4,
                 EISDIR);
    expectThrows([&] { TSFileHandle::openForRewriting((dir / "no/such").c_str()); },
                 "Fopen error when opening for writing.", 4, ENOENT);
    EXPECT_EQ(readWholeFile(path), "4711\nnew:FM\nanother one:FC\n");
}

TEST(TSFileHandle, BadPathsThrowWithTheOperationAndErrno)
{
    ScratchDir dir;
    std::string target = dir.file("target", "keep");
    ::symlink(target.c_str(), (dir / "link").c_str());
    ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
    std::string folder = dir.dir("folder");

    expectThrows([&] { TSFileHandle::openForReading((dir / "missing").c_str()); },
                 "Fopen error when opening for reading.", 4, ENOENT);
    // The kernel allows a folder to be opened read-only, yet the handle must report EISDIR at
    // opening and not leave it to the first read, as TSData does.
    expectThrows([&] { TSFileHandle::openForReading(folder.c_str()); }, "Fopen error when opening for reading.", 4,
                 EISDIR);
    expectThrows([&] { TSFileHandle::openForReading((target + "/x").c_str()); },
                 "Fopen error when opening for reading.", 4, ENOTDIR);
    // Writing never goes through a link, dangling or not.
    expectThrows([&] { TSFileHandle::openForWriting((dir / "link").c_str()); }, "Fopen error when opening for writing.",
                 4, ELOOP);
    expectThrows([&] { TSFileHandle::openForWriting((dir / "dangling").c_str()); },
                 "Fopen error when opening for writing.", 4, ELOOP);
    expectThrows([&] { TSFileHandle::openForReadingAndWriting((dir / "link").c_str()); },
                 "Fopen error when opening file for reading/writing.", 4, ELOOP);
    expectThrows([&] { TSFileHandle::openForWriting(folder.c_str()); }, "Fopen error when opening for writing.", 4,
                 EISDIR);
    expectThrows([&] { TSFileHandle::openForWriting((dir / "no/such").c_str()); },
                 "Fopen error when opening for writing.", 4, ENOENT);
    EXPECT_EQ(readWholeFile(target), "keep");
    // Creating a file through the dangling link would have made "nowhere". modeOf gives -1 for a
    // path that does not exist.
    EXPECT_EQ(modeOf(dir / "nowhere"), static_cast<mode_t>(-1));
    // Reading follows links: it only reads.
    EXPECT_EQ(TSFileHandle::openForReading((dir / "link").c_str())->readData()->getTotalLength(), 4u);

    expectThrows([&] { TSFileHandle::openDescriptor(-1, 1); },
                 "Fdopen error when opening access to the provided descriptor.", 4, EBADF);
    // Unlike openDescriptor, adoptDescriptor does not throw for a bad descriptor. It returns a
    // handle with a null stream, and the error appears as EBADF on first use.
    TSSmartPointer<TSFileHandle> adopted = TSFileHandle::adoptDescriptor(-1, 1);
    EXPECT_EQ(adopted->theHandle(), nullptr);
    expectThrows([&] { adopted->readData(); }, "Fread error.", 4, EBADF);
    expectThrows([&] { adopted->seekTo(0); }, "Fseek error.", 4, EBADF);

    // A read error on the stream itself.
    TSSmartPointer<TSFileHandle> wrongWay = TSFileHandle::openForWriting((dir / "w").c_str());
    expectThrows([&] { wrongWay->readData(); }, "Fread error.", 4, EBADF);
}

TEST(TSFileHandle, CopiesShareOneStreamClosedOnceByTheLast)
{
    ScratchDir dir;
    std::string path = dir.file("f", "abc");
    int fd;
    {
        TSSmartPointer<TSFileHandle> h = TSFileHandle::openForReading(path.c_str());
        fd = h->descriptor();
        // The optional lets the test destroy this copy at a chosen moment. The three holders then
        // go one by one, h, copy and assigned, and the descriptor may close only with the third.
        std::optional<TSFileHandle> copy(*h);
        TSFileHandle assigned;
        assigned = *h;
        EXPECT_TRUE(assigned == *h);
        EXPECT_TRUE(*copy == *h);
        EXPECT_TRUE(copy->closeOnDestroy());
        h.release();
        EXPECT_TRUE(descriptorIsOpen(fd)) << "a copy still uses the stream";
        EXPECT_EQ(copy->readData()->getTotalLength(), 3u);
        copy.reset();
        EXPECT_TRUE(descriptorIsOpen(fd));
        assigned = TSFileHandle(); // drops the last reference
        EXPECT_FALSE(descriptorIsOpen(fd));
    }
    EXPECT_FALSE(descriptorIsOpen(fd));

    // The standard streams and caller's descriptors are never closed by us.
    {
        TSSmartPointer<TSFileHandle> out = TSFileHandle::standardOutput();
        TSFileHandle copy(*out);
        EXPECT_EQ(out->type(), 2);
        EXPECT_FALSE(out->closeOnDestroy());
    }
    EXPECT_TRUE(descriptorIsOpen(1));
    // An open descriptor 1 does not prove that the stream survived, so stdout itself is flushed
    // too.
    EXPECT_NE(std::fflush(stdout), EOF);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // openDescriptor only borrows, so the read end outlives its handle and is closed by hand
    // below. adoptDescriptor takes ownership, so the write end is already closed once its handle
    // is released.
    TSSmartPointer<TSFileHandle>(TSFileHandle::openDescriptor(pipeFds[0], 1)).release();
    EXPECT_TRUE(descriptorIsOpen(pipeFds[0]));
    TSFileHandle::adoptDescriptor(pipeFds[1], 2).release();
    EXPECT_FALSE(descriptorIsOpen(pipeFds[1]));
    ::close(pipeFds[0]);
}

TEST(TSFileHandle, ReadAvailableDataTakesWhatIsThereWithoutWaiting)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string sent(3000, 'z');
    // 3000 bytes fit in a pipe's buffer, so this write finishes although nobody is reading yet.
    ASSERT_EQ(::write(p[1], sent.data(), sent.size()), 3000);
    TSSmartPointer<TSFileHandle> h = TSFileHandle::adoptDescriptor(p[0], 1);
    auto start = std::chrono::steady_clock::now();
    // The writer is still open: anything but exactly the bytes present would
    // either lose some (left in the stream's buffer) or wait for ever.
    EXPECT_EQ(h->readAvailableData()->getTotalLength(), 3000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_EQ(::write(p[1], "0123456789", 10), 10);
    EXPECT_EQ(h->readDataUpTo(4)->getTotalLength(), 4u);
    // Of the ten bytes, four are already taken. The remaining six must come back at once, although
    // 100 were asked for and the writer is still open.
    EXPECT_EQ(h->readDataUpTo(100)->getTotalLength(), 6u);
    ::close(p[1]);
    // With the writer closed and the pipe drained, both calls meet end of file and return empty
    // buffers.
    EXPECT_EQ(h->readAvailableData()->getTotalLength(), 0u);
    EXPECT_EQ(h->readDataUpTo(100)->getTotalLength(), 0u);
}

TEST(TSFileHandle, NullDeviceAndDump)
{
    TSSmartPointer<TSFileHandle> null = TSFileHandle::openNullDevice();
    EXPECT_EQ(null->type(), 3);
    EXPECT_TRUE(closeOnExec(null->descriptor()));
    TSData data("x", 1);
    EXPECT_EQ(null->writeData(data), 1u);
    EXPECT_EQ(null->readData()->getTotalLength(), 0u);

    TSFileHandle bare;
    std::ostringstream dump;
    dump << bare;
    EXPECT_EQ(dump.str(), "<TSFileHandle><theHandle>0</theHandle><closeOnDestroy>0</closeOnDestroy><type>0</type></TSFileHandle>");
    std::ostringstream nullDump;
    nullDump << *null;
    // Only the end of the dump is compared, because the stream value printed before it is not
    // known in advance.
    EXPECT_NE(nullDump.str().find("<closeOnDestroy>1</closeOnDestroy><type>3</type>"), std::string::npos);
}
}  // namespace ts_file_handle_test
