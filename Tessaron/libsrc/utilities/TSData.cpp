/*
 * Keeps a byte sequence as a list of separately allocated blocks and moves it to and from files
 * with POSIX calls. Appending only adds a block and raises the running total; the blocks are
 * merged when a contiguous view is needed, which copyBytes and writeToFile also ask for. The total
 * must equal the sum of the block lengths, because the merge sizes its allocation from it.
 */
#include "TSData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TSException.h"


TSData::Chunk::Chunk(const void* bytes, std::uint64_t length) : theLength(length)
{
    if (length > 0) {
        theBytes = new unsigned char[length];
        std::memcpy(theBytes, bytes, length);
    }
}

TSData::TSData(const void* bytes, std::uint64_t length)
{
    appendBytes(bytes, length);
}

TSData::TSData(const TSString& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        TS_THROW("Open error.", 4, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the fstat error is saved first.
        int err = errno;
        ::close(fd);
        TS_THROW("Fstat error.", 4, err);
    }
    // The chunk's destructor frees the buffer when a TS_THROW below leaves; the descriptor has no
    // such owner and needs its own close before each of them.
    Chunk chunk;
    chunk.theLength = static_cast<std::uint64_t>(st.st_size);
    if (chunk.theLength > 0)
        chunk.theBytes = new unsigned char[chunk.theLength];
    std::uint64_t done = 0;
    // read may deliver less than asked: with 10 bytes wanted and 4 received, the next request is
    // for 6 at offset 4. Bytes added to the file after fstat are not read.
    while (done < chunk.theLength) {
        ssize_t n = ::read(fd, chunk.theBytes + done, chunk.theLength - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            TS_THROW("Read error.", 4, err);
        }
        if (n == 0) {
            ::close(fd);
            TS_THROW("Read returned end-of-file before all bytes read.", 1, 0);
        }
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // The length is taken before the move, which resets chunk.theLength to 0. An empty file still
    // adds one empty chunk.
    totalLength = chunk.theLength;
    theDataList.push_back(std::move(chunk));
}

TSData::TSData(const TSData& other) : TSObject(), theDataList(other.theDataList), totalLength(other.totalLength) {}

TSData& TSData::operator=(const TSData& other)
{
    if (this != &other) {
        // Copying before the swap leaves this object unchanged if an allocation throws; the old
        // chunks are freed when copied goes out of scope.
        std::list<Chunk> copied(other.theDataList);
        theDataList.swap(copied);
        totalLength = other.totalLength;
    }
    return *this;
}

TSSmartPointer<TSData> TSData::createEmpty()
{
    return TSSmartPointer<TSData>(new TSData(), true);
}

TSSmartPointer<TSData> TSData::createWithBytes(const void* bytes, std::uint64_t length)
{
    return TSSmartPointer<TSData>(new TSData(bytes, length), true);
}

TSSmartPointer<TSData> TSData::createFromFile(const TSString& path)
{
    return TSSmartPointer<TSData>(new TSData(path), true);
}

TSSmartPointer<TSData> TSData::copy(const TSData& other)
{
    return TSSmartPointer<TSData>(new TSData(other), true);
}

void TSData::appendBytes(const void* bytes, std::uint64_t length)
{
    // The chunk goes in first, so a failed allocation leaves totalLength matching the list. Length
    // 0 adds an empty chunk, which chunkCount and operator== both count.
    theDataList.emplace_back(bytes, length);
    totalLength += length;
}

const unsigned char* TSData::getBytes()
{
    if (theDataList.empty())
        return nullptr;
    // Chunks "abc" and "de" become one block of 5 with "de" at offset 3. A single chunk is
    // returned as it is.
    if (theDataList.size() > 1) {
        Chunk joined;
        joined.theLength = totalLength;
        if (totalLength > 0) {
            joined.theBytes = new unsigned char[totalLength];
            std::uint64_t offset = 0;
            for (const Chunk& chunk : theDataList) {
                if (chunk.theLength > 0)
                    std::memcpy(joined.theBytes + offset, chunk.theBytes, chunk.theLength);
                offset += chunk.theLength;
            }
        }
        theDataList.clear();
        theDataList.push_back(std::move(joined));
    }
    return theDataList.front().theBytes;
}

void TSData::copyBytes(void* destination, std::uint64_t length)
{
    if (destination == nullptr || length == 0)
        return;
    // Asking for 10 bytes of 5 copies 5 and leaves the rest of destination untouched.
    std::uint64_t n = length < totalLength ? length : totalLength;
    const unsigned char* bytes = getBytes();
    if (n > 0)
        std::memcpy(destination, bytes, n);
}

void TSData::writeToFile(const TSString& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0604);
    if (fd < 0)
        TS_THROW("Open failed.", 4, errno);
    const unsigned char* bytes = getBytes();
    std::uint64_t done = 0;
    while (done < totalLength) {
        ssize_t n = ::write(fd, bytes + done, totalLength - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO is reported instead of looping without
            // progress.
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            TS_THROW("Write failed.", 4, err);
        }
        done += static_cast<std::uint64_t>(n);
    }
    // A failing close can be the first report of a lost write (NFS, quota).
    if (::close(fd) != 0)
        TS_THROW("Write failed.", 4, errno);
}

bool TSData::operator==(const TSData& other) const
{
    if (this == &other)
        return true;
    if (totalLength != other.totalLength || theDataList.size() != other.theDataList.size())
        return false;
    auto a = theDataList.begin();
    auto b = other.theDataList.begin();
    for (; a != theDataList.end(); ++a, ++b) {
        if (a->theLength != b->theLength)
            return false;
        // Two empty chunks hold the same (no) bytes.
        if (a->theLength > 0 && std::memcmp(a->theBytes, b->theBytes, a->theLength) != 0)
            return false;
    }
    return true;
}

std::ostream& operator<<(std::ostream& out, const TSData& data)
{
    out << "<TSData><totalLength>" << data.totalLength << "</totalLength><theDataList>";
    for (const TSData::Chunk& chunk : data.theDataList) {
        out << "<listEntry><theBytes>";
        if (chunk.theLength > 0)
            out.write(reinterpret_cast<const char*>(chunk.theBytes), static_cast<std::streamsize>(chunk.theLength));
        out << "</theBytes><theLength>" << chunk.theLength << "</theLength></listEntry>";
    }
    out << "</theDataList></TSData>";
    return out;
}
