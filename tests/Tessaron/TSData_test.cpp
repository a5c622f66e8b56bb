/*
 * Checks a byte buffer that is held as a list of chunks, first in memory and then against real
 * files. Appending adds list entries, and asking for the bytes as a whole merges them, so the
 * first test dumps and copies the buffer before that call and compares the copy afterwards. The
 * second test writes a two-chunk buffer to disk, loads it back as one chunk, and then checks which
 * step fails, and with which errno, for paths that cannot be read or written.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "FileTestSupport.h"
#include "FailureSupport.h"
#include "TSData.h"
#include "TSException.h"

namespace ts_data_test {
using namespace found_test;

TEST(TSData, ChunksJoinInPlaceKeepingTheBytes)
{
    TSData d;
    EXPECT_EQ(d.getBytes(), nullptr);
    d.appendBytes("abc", 3);
    d.appendBytes(nullptr, 0);
    d.appendBytes("defgh", 5);
    EXPECT_EQ(d.getTotalLength(), 8u);
    EXPECT_EQ(dumpOf(d), "<TSData><totalLength>8</totalLength><theDataList>"
                         "<listEntry><theBytes>abc</theBytes><theLength>3</theLength></listEntry>"
                         "<listEntry><theBytes></theBytes><theLength>0</theLength></listEntry>"
                         "<listEntry><theBytes>defgh</theBytes><theLength>5</theLength></listEntry>"
                         "</theDataList></TSData>");
    // This copy has to be made before getBytes(), which merges the chunks of 3, 0 and 5 bytes into
    // one of 8. It keeps the old split for the comparisons below.
    TSData before(d);
    const unsigned char* joined = d.getBytes();
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(joined), 8), "abcdefgh");
    EXPECT_EQ(d.chunkCount(), 1u);
    EXPECT_EQ(d.getTotalLength(), 8u);
    EXPECT_EQ(d.getBytes(), joined) << "a single chunk is handed out as it is";

    char out[16] = {};
    d.copyBytes(out, 5);
    EXPECT_EQ(std::string(out), "abcde");
    d.copyBytes(out, 100); // never more than there is
    EXPECT_EQ(std::string(out, 8), "abcdefgh");
    d.copyBytes(nullptr, 5);

    // The same bytes split differently are different buffers; an identical
    // split is equal, empty chunks included.
    EXPECT_NE(before, d);
    EXPECT_EQ(before, TSData(before));
    TSData other;
    other.appendBytes("abc", 3);
    other.appendBytes("", 0);
    other.appendBytes("defgX", 5);
    EXPECT_NE(before, other);
    EXPECT_EQ(TSData("", 0), TSData(nullptr, 0));

    TSSmartPointer<TSData> held = TSData::copy(before);
    EXPECT_EQ(*held, before);
    EXPECT_EQ(TSData::createEmpty()->getTotalLength(), 0u);
}

TEST(TSData, FilesRoundTripAndBadPathsThrow)
{
    ScratchDir dir;
    std::string bytes;
    // Since 7 is odd, the low byte runs through all 256 values, zero and newline included, so text
    // handling or stopping at a zero byte would show.
    for (int i = 0; i < 70000; ++i)
        bytes += static_cast<char>(i * 7);
    TSData d(bytes.data(), 1000);
    d.appendBytes(bytes.data() + 1000, bytes.size() - 1000);
    std::string path = dir / "blob";
    // With no umask in force, the mode checked below is exactly the one writeToFile asks for.
    mode_t old = ::umask(0);
    d.writeToFile(path.c_str());
    ::umask(old);
    EXPECT_EQ(modeOf(path), 0604u);
    EXPECT_EQ(readWholeFile(path), bytes);
    TSData back(TSString(path.c_str()));
    EXPECT_EQ(back.chunkCount(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.getBytes()), back.getTotalLength()), bytes);
    TSData empty(TSString(dir.file("empty").c_str()));
    EXPECT_EQ(empty.getTotalLength(), 0u);
    EXPECT_EQ(empty.chunkCount(), 1u);

    std::string target = dir.file("target", "keep");
    ::symlink(target.c_str(), (dir / "link").c_str());
    std::string folder = dir.dir("folder");
    // A missing file fails at the open. A folder can be opened for reading, so its failure comes
    // only from the read, hence the different message.
    expectThrows([&] { TSData(TSString((dir / "missing").c_str())); }, "Open error.", 4, ENOENT);
    expectThrows([&] { TSData(TSString(folder.c_str())); }, "Read error.", 4, EISDIR);
    expectThrows([&] { d.writeToFile((dir / "link").c_str()); }, "Open failed.", 4, ELOOP);
    expectThrows([&] { d.writeToFile(folder.c_str()); }, "Open failed.", 4, EISDIR);
    expectThrows([&] { d.writeToFile((dir / "no/such").c_str()); }, "Open failed.", 4, ENOENT);
    // The refused write through the link must not have emptied its target first.
    EXPECT_EQ(readWholeFile(target), "keep");

    // /dev/full takes nothing.
    expectThrows([&] { d.writeToFile("/dev/full"); }, "Write failed.", 4, ENOSPC);
}
}  // namespace ts_data_test
