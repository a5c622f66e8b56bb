/*
 * Lets several writers share one log file by taking turns. The constructor makes the named lock,
 * opens the file through openLogFile and puts a DescriptorBuffer between the descriptor and a
 * std::ostream. The write overloads hand a small body to locked, which takes the thread mutex,
 * then the file lock, and runs the body on the stream; writeUnlessStuck takes both in the same
 * order but can abandon the second. Text stays in the buffer until a flush, a full buffer or the
 * close, so a form that flushes is what puts an entry in the file under one hold.
 */
#include "TSLockedStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <streambuf>
#include <thread>
#include <vector>

#include "TSFileLockingMutexHandle.h"
#include "TSFileManager.h"
#include "TSMutex.h"
#include "TSThreadsFactory.h"

namespace {

// Opens a log file the safe way: append only, 0600 when made, no symbolic
// link, a regular file of this user. -1 when refused or failed.
int openLogFile(const char* path, std::ios_base::openmode mode) {
    // O_NONBLOCK makes the open of a FIFO without a reader fail at once instead of hanging.
    // O_NOFOLLOW looks only at the last part of the path; links among the folders are followed.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // Only trunc without app leaves append mode. With app | trunc the flag stays, and the file is
    // not emptied either, since the truncation below tests the same flag.
    if ((mode & std::ios_base::trunc) != 0 && (mode & std::ios_base::app) == 0)
        flags &= ~O_APPEND;
    int descriptor = ::open(path, flags, 0600);
    if (descriptor < 0)
        return -1;
    struct stat info {};
    // Checks the descriptor, not the path, so the answer is about the very file that was opened.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(descriptor);
        return -1;
    }
    // Truncate only once the file is known to be ours.
    if ((flags & O_APPEND) == 0 && ::ftruncate(descriptor, 0) != 0) {
        ::close(descriptor);
        return -1;
    }
    ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK & ~(O_CREAT | O_NOFOLLOW | O_CLOEXEC));
    return descriptor;
}

// An output buffer over a descriptor it owns; sync writes everything held.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int descriptor) : descriptor(descriptor), space(4096) {
        setp(space.data(), space.data() + space.size());
    }
    ~DescriptorBuffer() override {
        sync();
        ::close(descriptor);
    }

protected:
    // Runs when the 4096 bytes are full: empties the buffer, then stores c in the room gained. An
    // eof argument only empties it.
    int_type overflow(int_type c) override {
        if (drain() != 0)
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain(); }

public:
    bool holdsBytes() const { return pptr() != pbase(); }

private:
    // Loops because write may take only part: with 100 bytes held and 60 taken, the next round
    // starts at byte 60. A failure drops the rest and returns -1, on which the stream sets badbit.
    int drain() {
        const char* at = pbase();
        const char* end = pptr();
        while (at < end) {
            ssize_t n = ::write(descriptor, at, static_cast<std::size_t>(end - at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                setp(space.data(), space.data() + space.size());
                return -1;
            }
            at += n;
        }
        setp(space.data(), space.data() + space.size());
        return 0;
    }

    int descriptor;
    std::vector<char> space;
};

}  // namespace

TSLockedStream::TSLockedStream(const TSString& path, std::ios_base::openmode mode) {
    TSThreadsFactory factory;
    TSString separator = TSPathSeparator();
    std::size_t cut = path.rfind(separator);
    TSString baseName = cut == TSString::npos ? path : path.substr(cut + separator.size());
    // For "/tmp/x.log" the lock is named "x.log"; a path without a separator is used whole. The
    // lock is made before the open, so a throw here leaves no descriptor behind.
    theLock = factory.createSharedMutexHandleWithName(baseName, 0);
    int descriptor = openLogFile(path.c_str(), mode | std::ios_base::out);
    auto* stream = new std::ostream(nullptr);
    if (descriptor >= 0) {
        buffer = std::make_unique<DescriptorBuffer>(descriptor);
        // rdbuf also clears the badbit that construction on a null buffer set, so the stream
        // becomes usable here.
        stream->rdbuf(buffer.get());
    }
    // Without a file the stream stays failed (rdbuf null sets badbit).
    theStream = stream;
    ownTheStream = true;
}

TSLockedStream::~TSLockedStream() {
    try {
        std::lock_guard<std::mutex> hold(threadLock);
        // The file's lock only when there is something left to write: a
        // stream whose writes were all flushed closes even while another
        // holder keeps the lock (a process stopped while writing).
        auto* held = static_cast<DescriptorBuffer*>(buffer.get());
        if (held != nullptr && held->holdsBytes()) {
            TSSmartMutex fileHold(theLock);
            theStream->flush();
        }
        if (theStream != nullptr && ownTheStream) {
            delete theStream;
            theStream = nullptr;
            buffer.reset();
        }
    } catch (...) {
        // The lock could not be taken: close the file anyway, or it leaks.
        if (theStream != nullptr && ownTheStream)
            delete theStream;
        theStream = nullptr;
        buffer.reset();
    }
}

TSSmartPointer<TSLockedStream> TSLockedStream::create(const TSString& path, std::ios_base::openmode mode) {
    return TSSmartPointer<TSLockedStream>(new TSLockedStream(path, mode), true);
}

template <class Body>
void TSLockedStream::locked(Body&& body) {
    // Both holds end when body returns or throws, the file lock first. body must not insert into
    // this object again: the thread mutex is not recursive.
    std::lock_guard<std::mutex> hold(threadLock);
    TSSmartMutex fileHold(theLock);
    if (theStream != nullptr)
        body(*theStream);
}

void TSLockedStream::write(const char* text) {
    locked([&](std::ostream& out) {
        if (text == nullptr)
            out.setstate(std::ios_base::badbit);
        else
            out << text;
    });
}
void TSLockedStream::write(char c) { locked([&](std::ostream& out) { out << c; }); }
void TSLockedStream::write(signed char c) { locked([&](std::ostream& out) { out << c; }); }
void TSLockedStream::write(unsigned char c) { locked([&](std::ostream& out) { out << c; }); }
void TSLockedStream::write(short value) { locked([&](std::ostream& out) { out << value; }); }
void TSLockedStream::write(unsigned short value) { locked([&](std::ostream& out) { out << value; }); }
void TSLockedStream::write(int value) { locked([&](std::ostream& out) { out << value; }); }
void TSLockedStream::write(unsigned int value) { locked([&](std::ostream& out) { out << value; }); }
void TSLockedStream::write(long value) { locked([&](std::ostream& out) { out << value; }); }
void TSLockedStream::write(unsigned long value) { locked([&](std::ostream& out) { out << value; }); }
void TSLockedStream::write(float value) { locked([&](std::ostream& out) { out << static_cast<double>(value); }); }
void TSLockedStream::write(double value) { locked([&](std::ostream& out) { out << value; }); }
void TSLockedStream::write(long double value) { locked([&](std::ostream& out) { out << value; }); }
void TSLockedStream::write(Manipulator manipulator) { locked([&](std::ostream& out) { out << manipulator; }); }
void TSLockedStream::write(const TSString& text) {
    locked([&](std::ostream& out) {
        // The length lets zero bytes through. The flush belongs inside the body: an entry over
        // 4096 bytes leaves in several pieces, and all must go out under this hold.
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
    });
}

// giveUp runs with the thread mutex held, so it must not write to this object, and other threads'
// insertions wait meanwhile. A stream that has already failed gives false even when the lock was
// free.
bool TSLockedStream::writeUnlessStuck(const TSString& text, const std::function<bool()>& giveUp) {
    std::lock_guard<std::mutex> hold(threadLock);
    auto* fileLock = dynamic_cast<TSFileLockingMutexHandle*>(theLock.get());
    if (fileLock == nullptr || theStream == nullptr)
        return false;
    // Most holders write one entry and let go.
    if (!fileLock->LockUnless(giveUp))
        return false;
    bool written = false;
    try {
        theStream->write(text.data(), static_cast<std::streamsize>(text.size()));
        theStream->flush();
        written = theStream->good();
    } catch (...) {
        fileLock->Unlock();
        throw;
    }
    fileLock->Unlock();
    return written;
}

bool TSLockedStream::good() const {
    return theStream != nullptr && theStream->rdbuf() != nullptr && theStream->good();
}

std::ostream& TSLockedStream::Dump(std::ostream& out) const {
    out << "<TSLockedStream><theLock>";
    theLock.Dump(out);
    return out << "</theLock><theStream>" << static_cast<const void*>(theStream) << "</theStream><ownTheStream>"
               << (ownTheStream ? 1 : 0) << "</ownTheStream></TSLockedStream>";
}

std::ostream& operator<<(std::ostream& out, const TSLockedStream& stream) { return stream.Dump(out); }
