#include "TSSharedMemorySegment.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "TSProcessInfo.h"
#include "TSRandomString.h"
#include "TSThreadModule.h"

namespace {

constexpr mode_t ownerOnly = 0600;

template <class Kind>
TSSmartPointer<TSSharedMemorySegment> holderFor(Kind* segment) {
    return TSSmartPointer<TSSharedMemorySegment>(segment, true);
}

}  // namespace

TSSmartPointer<TSSharedMemorySegment> TSSharedMemorySegment::makeSegment(const TSString& name,
                                                                         std::uint64_t length) {
    switch (availableKind()) {
        case 1:
            return holderFor(new TSPosixSharedMemorySegment(name, length));
        case 2:
            return holderFor(new TSSYSVSharedMemorySegment(name, length));
        default:
            return holderFor(new TSSharedMemorySegment(name, length));
    }
}

TSSmartPointer<TSSharedMemorySegment> TSSharedMemorySegment::makeSegment(const TSString& name) {
    switch (availableKind()) {
        case 1:
            return holderFor(new TSPosixSharedMemorySegment(name));
        case 2:
            return holderFor(new TSSYSVSharedMemorySegment(name));
        default:
            return holderFor(new TSSharedMemorySegment(name));
    }
}

int TSSharedMemorySegment::availableKind() {
    // Asked by opening a name nobody uses, never by making one: whatever the
    // probe made, a signal could end the process before it was gone again,
    // and nothing would know of it. O_NONBLOCK, since the name might
    // (however unlikely) be someone's FIFO.
    const TSString probe = TSPosixObjectName(TSRandomString(6).string());
    int descriptor = ::shm_open(probe.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (descriptor >= 0) {
        ::close(descriptor);  // someone else's object of that name: the facility works
        return 1;
    }
    if (errno == ENOENT || errno == EACCES)
        return 1;
    if (errno != ENOSYS)
        return 99;
    // System V answers whether it is there without a segment being made.
    shminfo limits {};
    if (::shmctl(0, IPC_INFO, reinterpret_cast<shmid_ds*>(&limits)) < 0)
        return 99;
    return 2;
}

void TSSharedMemorySegment::Assign(const TSSharedMemorySegment& other) {
    if (this == &other)
        return;
    name = other.name;
    shmName = other.shmName;
    bytes = other.bytes;
    length = other.length;
}

bool TSSharedMemorySegment::Equals(const TSSharedMemorySegment& other) const {
    return this == &other || (name == other.name && bytes == other.bytes && length == other.length);
}

void TSSharedMemorySegment::dumpFields(std::ostream& out) const {
    if (!name.empty())
        out << " name=\"" << name << "\"";
    if (!shmName.empty())
        out << " shmName=\"" << shmName << "\"";
    out << " bytes=\"" << bytes << "\" length=\"" << length << "\"";
}

std::ostream& TSSharedMemorySegment::Dump(std::ostream& out) const {
    out << "<TSSharedMemorySegment";
    dumpFields(out);
    return out << "></TSSharedMemorySegment>";
}

std::ostream& operator<<(std::ostream& out, const TSSharedMemorySegment& segment) { return segment.Dump(out); }

// POSIX kind.

TSPosixSharedMemorySegment::TSPosixSharedMemorySegment(const TSString& name) : TSSharedMemorySegment(name) {
    shmName = TSPosixObjectName(name);
}

TSSegmentResult TSPosixSharedMemorySegment::map(bool created) {
    void* address;
    do {
        address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
    } while (address == MAP_FAILED && errno == EINTR);
    if (address == MAP_FAILED || address == nullptr) {
        if (created)
            ::shm_unlink(shmName.c_str());
        return TSSegmentFailed;
    }
    bytes = address;
    return TSSegmentOK;
}

TSSegmentResult TSPosixSharedMemorySegment::Create() {
    shmName = TSPosixObjectName(name);
    do {
        handle = ::shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, ownerOnly);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0)
        return errno == EEXIST ? TSSegmentExists : TSSegmentFailed;
    // Exactly owner-only, whatever the umask let through.
    (void)::fchmod(handle, ownerOnly);
    if (length == 0 || ::ftruncate(handle, off_t(length)) != 0) {
        ::shm_unlink(shmName.c_str());
        return TSSegmentFailed;
    }
    objectSize = length;
    return map(true);
}

TSSegmentResult TSPosixSharedMemorySegment::Open() {
    shmName = TSPosixObjectName(name);
    do {
        handle = ::shm_open(shmName.c_str(), O_RDWR, ownerOnly);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        if (errno == EACCES)
            return TSSegmentAccessDenied;
        return errno == ENOENT ? TSSegmentNotFound : TSSegmentFailed;
    }
    // Mapping past the object's end would turn the first touch there into
    // SIGBUS; a short object is reported instead.
    struct stat status {};
    const bool known = ::fstat(handle, &status) == 0 && length != 0;
    if (!known || std::uint64_t(status.st_size) < length) {
        ::close(handle);
        handle = -1;
        return known ? TSSegmentShort : TSSegmentFailed;
    }
    objectSize = std::uint64_t(status.st_size);
    return map(false);
}

void TSPosixSharedMemorySegment::Destroy() {
    Detach();
    ::shm_unlink(shmName.c_str());
}

void TSPosixSharedMemorySegment::Detach() {
    if (bytes != nullptr)
        ::munmap(bytes, length);
    if (handle >= 0)
        ::close(handle);
    bytes = nullptr;
    handle = -1;
}

void TSPosixSharedMemorySegment::Unlink() { ::shm_unlink(shmName.c_str()); }

std::ostream& TSPosixSharedMemorySegment::Dump(std::ostream& out) const {
    out << "<TSPosixSharedMemorySegment";
    dumpFields(out);
    return out << " handle=\"" << handle << "\"></TSPosixSharedMemorySegment>";
}

// System V kind.

TSSYSVSharedMemorySegment::TSSYSVSharedMemorySegment(const TSString& name) : TSSharedMemorySegment(name) {
    shmName = "/tmp/" + name;
}

bool TSSYSVSharedMemorySegment::makeKey(bool create) {
    shmName = "/tmp/" + name;
    // The key file only gives ftok an inode to hash; never through a link,
    // and nobody else's business.
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    int descriptor = ::open(shmName.c_str(), flags, ownerOnly);
    if (descriptor < 0)
        return false;
    ::close(descriptor);
    shmKey = ::ftok(shmName.c_str(), 8);
    return shmKey != -1;
}

TSSegmentResult TSSYSVSharedMemorySegment::attachSegment(bool created) {
    void* address;
    do {
        address = ::shmat(handle, nullptr, 0);
    } while (address == reinterpret_cast<void*>(-1) && errno == EINTR);
    if (address == reinterpret_cast<void*>(-1)) {
        if (created)
            ::shmctl(handle, IPC_RMID, nullptr);
        return TSSegmentFailed;
    }
    bytes = address;
    return TSSegmentOK;
}

TSSegmentResult TSSYSVSharedMemorySegment::Create() {
    if (length == 0)
        return TSSegmentFailed;
    // A key file this call made goes again when no segment comes of it:
    // nothing else would ever remove it.
    const TSString keyFile = "/tmp/" + name;
    struct stat found {};
    const bool keyFileWasThere = ::lstat(keyFile.c_str(), &found) == 0 || errno != ENOENT;
    auto failed = [&] {
        if (!keyFileWasThere)
            ::unlink(keyFile.c_str());
        return TSSegmentFailed;
    };
    if (!makeKey(true))
        return failed();
    handle = ::shmget(shmKey, length, IPC_CREAT | IPC_EXCL | ownerOnly);
    if (handle < 0)
        return errno == EEXIST ? TSSegmentExists : failed();
    objectSize = length;
    return attachSegment(true) == TSSegmentOK ? TSSegmentOK : failed();
}

TSSegmentResult TSSYSVSharedMemorySegment::Open() {
    if (!makeKey(false))
        return errno == ENOENT ? TSSegmentNotFound : TSSegmentFailed;
    // Opening never creates: a missing segment is reported as missing.
    do {
        handle = ::shmget(shmKey, 0, ownerOnly);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        if (errno == EACCES)
            return TSSegmentAccessDenied;
        return errno == ENOENT ? TSSegmentNotFound : TSSegmentFailed;
    }
    shmid_ds status {};
    if (::shmctl(handle, IPC_STAT, &status) != 0)
        return TSSegmentFailed;
    if (length == 0 || status.shm_segsz < length)
        return length == 0 ? TSSegmentFailed : TSSegmentShort;
    objectSize = status.shm_segsz;
    return attachSegment(false);
}

void TSSYSVSharedMemorySegment::Destroy() {
    ::unlink(shmName.c_str());
    if (bytes != nullptr)
        ::shmdt(bytes);
    if (handle >= 0)
        ::shmctl(handle, IPC_RMID, nullptr);
    bytes = nullptr;
    handle = -1;
}

void TSSYSVSharedMemorySegment::Detach() {
    if (bytes != nullptr)
        ::shmdt(bytes);
    bytes = nullptr;
    handle = -1;
}

void TSSYSVSharedMemorySegment::Unlink() {
    // The segment goes with its key file, or it would stay until the next
    // reboot: marked for removal, it lives on only for whoever still has it
    // attached, as a POSIX object does once unlinked. That may well be a
    // process forked by one of its dead holders, until that process execs.
    // Only a segment someone holds whose creator still lives is left alone:
    // a stale key file may hash to the key of such a live segment.
    if (makeKey(false)) {
        int id = ::shmget(shmKey, 0, ownerOnly);
        shmid_ds status {};
        if (id >= 0 && ::shmctl(id, IPC_STAT, &status) == 0 &&
            (status.shm_nattch == 0 || !TSProcessExists(status.shm_cpid)))
            ::shmctl(id, IPC_RMID, nullptr);
    }
    ::unlink(shmName.c_str());
}

std::ostream& TSSYSVSharedMemorySegment::Dump(std::ostream& out) const {
    out << "<TSSYSVSharedMemorySegment";
    dumpFields(out);
    return out << " shmKey=\"" << shmKey << "\" handle=\"" << handle << "\"></TSSYSVSharedMemorySegment>";
}
