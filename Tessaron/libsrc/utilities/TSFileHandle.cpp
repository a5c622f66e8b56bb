#include "TSFileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "TSException.h"
#include "TSPollSet.h"


// The stream and its ownership, shared by all copies of a handle.
struct TSFileHandle::SharedStream : public TSObject {
    SharedStream(FILE* f, bool close) : file(f), closeOnDestroy(close) {}
    ~SharedStream() override = default;

    std::atomic<long> references{1};
    FILE* file;
    bool closeOnDestroy;
};

namespace {

constexpr std::size_t kReadChunk = 1024;

const char* modeForKind(int kind)
{
    return kind == 1 ? "r" : kind == 2 ? "w" : "w+";
}

// Opens the path with the given access, creating it with mode 0666 exactly
// or emptying it.  fchmod gives the exact mode, so the process umask is never
// changed (other threads may be creating files at the same moment).  The last
// component is never followed as a symbolic link.
int createOrTruncate(const char* path, int access)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(path, access | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            if (::fchmod(fd, 0666) != 0) {
                int err = errno;
                ::close(fd);
                errno = err;
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = ::open(path, access | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        // Removed between the two opens: try again.
    }
    errno = EAGAIN;
    return -1;
}

// Whether the stream holds input it has read ahead from the descriptor, which
// a poll of the descriptor cannot see.
bool hasBufferedInput(FILE* f)
{
    return f->_IO_read_ptr < f->_IO_read_end;
}

} // namespace

TSFileHandle::TSFileHandle() : TSFileHandle(nullptr, false, 0) {}

TSFileHandle::TSFileHandle(FILE* stream) : TSFileHandle(stream, false, 0) {}

TSFileHandle::TSFileHandle(FILE* stream, bool closeOnDestroy, int type)
    : shared(new SharedStream(stream, closeOnDestroy)), theType(type)
{
}

TSFileHandle::TSFileHandle(const TSFileHandle& other) : TSObject(), shared(other.shared), theType(other.theType)
{
    shared->references.fetch_add(1, std::memory_order_relaxed);
}

TSFileHandle& TSFileHandle::operator=(const TSFileHandle& other)
{
    if (this == &other)
        return *this;
    if (shared != other.shared) {
        other.shared->references.fetch_add(1, std::memory_order_relaxed);
        releaseStream();
        shared = other.shared;
    }
    theType = other.theType;
    return *this;
}

TSFileHandle::~TSFileHandle()
{
    releaseStream();
}

void TSFileHandle::releaseStream()
{
    if (shared == nullptr)
        return;
    if (shared->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (shared->closeOnDestroy && shared->file != nullptr)
            ::fclose(shared->file);
        delete shared;
    }
    shared = nullptr;
}

bool TSFileHandle::operator==(const TSFileHandle& other) const
{
    return this == &other || theHandle() == other.theHandle();
}

FILE* TSFileHandle::theHandle() const
{
    return shared->file;
}

bool TSFileHandle::closeOnDestroy() const
{
    return shared->closeOnDestroy;
}

void TSFileHandle::setCloseOnDestroy(bool close)
{
    shared->closeOnDestroy = close;
}

int TSFileHandle::descriptor() const
{
    return shared->file ? ::fileno(shared->file) : -1;
}

std::int64_t TSFileHandle::tell() const
{
    return shared->file ? static_cast<std::int64_t>(::ftello(shared->file)) : -1;
}

void TSFileHandle::seekToEnd()
{
    if (shared->file == nullptr)
        TS_THROW("Fseek error.", 4, EBADF);
    if (::fseeko(shared->file, 0, SEEK_END) != 0)
        TS_THROW("Fseek error.", 4, errno);
}

void TSFileHandle::seekTo(std::int64_t offset)
{
    if (shared->file == nullptr)
        TS_THROW("Fseek error.", 4, EBADF);
    if (::fseeko(shared->file, static_cast<off_t>(offset), SEEK_SET) != 0)
        TS_THROW("Fseek error.", 4, errno);
}

void TSFileHandle::truncate(std::int64_t length)
{
    if (shared->file == nullptr)
        TS_THROW("Ftruncate error", 4, EBADF);
    // Output still in the stream's buffer would land after the cut.
    if (::fflush(shared->file) != 0 || ::ftruncate(::fileno(shared->file), static_cast<off_t>(length)) != 0)
        TS_THROW("Ftruncate error", 4, errno);
}

void TSFileHandle::close()
{
    if (shared->file != nullptr) {
        ::fclose(shared->file);
        shared->file = nullptr;
    }
}

TSSmartPointer<TSFileHandle> TSFileHandle::standardInput()
{
    return TSSmartPointer<TSFileHandle>(new TSFileHandle(stdin, false, 1), true);
}

TSSmartPointer<TSFileHandle> TSFileHandle::standardOutput()
{
    return TSSmartPointer<TSFileHandle>(new TSFileHandle(stdout, false, 2), true);
}

TSSmartPointer<TSFileHandle> TSFileHandle::standardError()
{
    return TSSmartPointer<TSFileHandle>(new TSFileHandle(stderr, false, 2), true);
}

TSSmartPointer<TSFileHandle> TSFileHandle::openNullDevice()
{
    FILE* f = ::fopen("/dev/null", "w+e");
    if (f == nullptr) {
        int err = errno;
        if (err == EACCES)
            TS_THROW("Permissions error when opening /dev/null for writing.", 23, err);
        TS_THROW("Fopen error when opening /dev/null for writing.", 4, err);
    }
    return TSSmartPointer<TSFileHandle>(new TSFileHandle(f, true, 3), true);
}

TSSmartPointer<TSFileHandle> TSFileHandle::openDescriptor(int descriptor, int kind)
{
    FILE* f = ::fdopen(descriptor, modeForKind(kind));
    if (f == nullptr) {
        int err = errno;
        if (err == EACCES)
            TS_THROW("Permission error when opening access to the provided descriptor.", 23, err);
        TS_THROW("Fdopen error when opening access to the provided descriptor.", 4, err);
    }
    return TSSmartPointer<TSFileHandle>(new TSFileHandle(f, false, kind), true);
}

TSSmartPointer<TSFileHandle> TSFileHandle::adoptDescriptor(int descriptor, int kind)
{
    FILE* f = ::fdopen(descriptor, modeForKind(kind));
    if (f == nullptr && descriptor >= 0)
        ::close(descriptor); // ours now, and no stream will ever close it
    return TSSmartPointer<TSFileHandle>(new TSFileHandle(f, true, kind), true);
}

TSSmartPointer<TSFileHandle> TSFileHandle::openForReading(const TSString& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FILE* f = nullptr;
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0)
            ; // errno is set
        else if (S_ISDIR(st.st_mode))
            errno = EISDIR; // a folder opens, but reading it only fails later
        else
            f = ::fdopen(fd, "r");
        if (f == nullptr) {
            int err = errno;
            ::close(fd);
            errno = err;
        }
    }
    if (f == nullptr) {
        int err = errno;
        if (err == EACCES)
            TS_THROW("Permission error opening file for reading.", 23, err);
        TS_THROW("Fopen error when opening for reading.", 4, err);
    }
    return TSSmartPointer<TSFileHandle>(new TSFileHandle(f, true, 1), true);
}

namespace {

FILE* openCreating(const TSString& path, int access, const char* mode)
{
    int fd = createOrTruncate(path.c_str(), access);
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

} // namespace

TSSmartPointer<TSFileHandle> TSFileHandle::openForWriting(const TSString& path)
{
    FILE* f = openCreating(path, O_WRONLY, "w");
    if (f == nullptr) {
        int err = errno;
        if (err == EACCES)
            TS_THROW("Permission error opening file for writing.", 23, err);
        TS_THROW("Fopen error when opening for writing.", 4, err);
    }
    return TSSmartPointer<TSFileHandle>(new TSFileHandle(f, true, 2), true);
}

TSSmartPointer<TSFileHandle> TSFileHandle::openForRewriting(const TSString& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT)
        return openForWriting(path);
    FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "w"); // "w" on a descriptor empties nothing
    if (f == nullptr) {
        int err = errno;
        if (fd >= 0)
            ::close(fd);
        if (err == EACCES)
            TS_THROW("Permission error opening file for writing.", 23, err);
        TS_THROW("Fopen error when opening for writing.", 4, err);
    }
    return TSSmartPointer<TSFileHandle>(new TSFileHandle(f, true, 2), true);
}

TSSmartPointer<TSFileHandle> TSFileHandle::openForReadingAndWriting(const TSString& path)
{
    FILE* f = openCreating(path, O_RDWR, "w+");
    if (f == nullptr) {
        int err = errno;
        if (err == EACCES)
            TS_THROW("Permission error opening file for reading/writing.", 23, err);
        TS_THROW("Fopen error when opening file for reading/writing.", 4, err);
    }
    return TSSmartPointer<TSFileHandle>(new TSFileHandle(f, true, 3), true);
}

TSSmartPointer<TSData> TSFileHandle::readData()
{
    FILE* f = shared->file;
    if (f == nullptr)
        TS_THROW("Fread error.", 4, EBADF);
    TSSmartPointer<TSData> data = TSData::createEmpty();
    unsigned char buffer[kReadChunk];
    for (;;) {
        errno = 0;
        std::size_t n = ::fread(buffer, 1, sizeof buffer, f);
        if (n > 0) {
            data->appendBytes(buffer, n);
            continue;
        }
        if (::ferror(f))
            TS_THROW("Fread error.", 4, errno);
        return data;
    }
}

namespace {

// One read of at most count bytes that never waits for more than is there:
// what the stream has already buffered, or else one read(2) of the
// descriptor (which waits only while nothing at all has arrived).  fread
// itself would keep reading until count bytes or the end of the file, and on
// a pipe whose writer stays open that is for ever.  -1 with errno on failure.
ssize_t readSome(FILE* f, unsigned char* buffer, std::size_t count)
{
    if (hasBufferedInput(f)) {
        std::size_t buffered = static_cast<std::size_t>(f->_IO_read_end - f->_IO_read_ptr);
        return static_cast<ssize_t>(::fread(buffer, 1, buffered < count ? buffered : count, f));
    }
    for (;;) {
        ssize_t n = ::read(::fileno(f), buffer, count);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

} // namespace

TSSmartPointer<TSData> TSFileHandle::readAvailableData()
{
    FILE* f = shared->file;
    if (f == nullptr)
        TS_THROW("Fread error.", 4, EBADF);
    int fd = ::fileno(f);
    TSSmartPointer<TSData> data = TSData::createEmpty();
    unsigned char buffer[kReadChunk];
    for (;;) {
        ssize_t n = readSome(f, buffer, sizeof buffer); // the first one may wait
        if (n < 0)
            TS_THROW("Fread error.", 4, errno);
        if (n == 0)
            break; // end of file
        data->appendBytes(buffer, static_cast<std::uint64_t>(n));
        if (hasBufferedInput(f))
            continue;
        TSPollSet pollSet;
        pollSet.addDescriptor(fd);
        if (!pollSet.wait(0) || !pollSet.isReady(fd))
            break;
    }
    return data;
}

TSSmartPointer<TSData> TSFileHandle::readDataUpTo(std::size_t count)
{
    FILE* f = shared->file;
    if (f == nullptr)
        TS_THROW("Fread error.", 4, EBADF);
    std::vector<unsigned char> buffer(count);
    ssize_t n = count > 0 ? readSome(f, buffer.data(), count) : 0;
    if (n < 0)
        TS_THROW("Fread error.", 4, errno);
    return TSData::createWithBytes(buffer.data(), static_cast<std::uint64_t>(n));
}

std::uint64_t TSFileHandle::writeData(TSData& data)
{
    FILE* f = shared->file;
    if (f == nullptr)
        TS_THROW("Fwrite error.", 4, EBADF);
    const unsigned char* bytes = data.getBytes();
    std::uint64_t length = data.getTotalLength();
    std::size_t written = length > 0 ? ::fwrite(bytes, 1, length, f) : 0;
    // Other processes read these files as soon as the caller lets go of the
    // file's lock, which may be long before this stream is closed.
    if (written < length || ::fflush(f) != 0)
        TS_THROW("Fwrite error.", 4, errno);
    return written;
}

std::ostream& operator<<(std::ostream& out, const TSFileHandle& handle)
{
    out << "<TSFileHandle><theHandle>" << static_cast<const void*>(handle.theHandle()) << "</theHandle>"
        << "<closeOnDestroy>" << (handle.closeOnDestroy() ? 1 : 0) << "</closeOnDestroy>"
        << "<type>" << handle.theType << "</type></TSFileHandle>";
    return out;
}
