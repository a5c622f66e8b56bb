#include "TSSharedMemorySegment.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "TSProcessInfo.h"
#include "TSRandomString.h"
#include "TSException.h"
#include "TSThreadModule.h"
#include "TSUnixSyncObject.h"

namespace {

constexpr mode_t ownerOnly = 0600;

// Takes the object's pages now. The file system hands a page out only when
// it is first touched, and one it cannot hand out then (a full /dev/shm,
// which any user can fill) is SIGBUS at that touch, in whichever process
// touched it, with no word of why. 0, or the system's error number.
int takePages(int descriptor, std::uint64_t length) {
    int error;
    do
        error = ::posix_fallocate(descriptor, 0, off_t(length));
    while (error == EINTR);
    return error;
}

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

TSRefusal TSSharedMemorySegment::refusalFacts() const {
    TSRefusal facts;
    facts.kind = "segment";
    facts.path = name;
    return facts;
}

void TSSharedMemorySegment::RefuseAsNotOurs() const {
    TSRefusal refusal = refusalFacts();
    refusal.expectedOwner = ::geteuid();
    if (foundOwner != refusal.expectedOwner) {
        refusal.reason = TSRefusal::Reason::otherOwner;
        refusal.foundOwner = foundOwner;
    } else if (foundNames > 1) {
        refusal.reason = TSRefusal::Reason::severalNames;
        refusal.nameCount = foundNames;
    } else {
        refusal.reason = TSRefusal::Reason::otherCreator;
        refusal.foundOwner = foundCreator;
    }
    TS_REFUSE(refusal);
}

TSSegmentResult TSSharedMemorySegment::failedFor(const TSString& object, int error) {
    failureReason = object + ": " + std::strerror(error);
    failureErrno = error;
    return TSSegmentFailed;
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
            Unlink();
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
        return errno == EEXIST ? TSSegmentExists : failedFor(refusalFacts().object(), errno);
    // Exactly owner-only, whatever the umask let through.
    (void)::fchmod(handle, ownerOnly);
    identityKnown = ::fstat(handle, &identity) == 0;
    int error = length == 0 ? EINVAL : 0;
    if (error == 0 && ::ftruncate(handle, off_t(length)) != 0)
        error = errno;
    if (error == 0)
        error = takePages(handle, length);
    if (error != 0) {
        Unlink();
        return failedFor(refusalFacts().object(), error);
    }
    objectSize = length;
    if (map(true) != TSSegmentOK)
        return failedFor(refusalFacts().object(), errno);
    return TSSegmentOK;
}

namespace {

// The object behind a checked read-only descriptor, opened again for
// writing: through the descriptor's own entry in /proc, which stands for
// that object whatever is at the name by now; without /proc, through the
// name, taken only while it still stands for the object checked.
int reopenForWriting(int checked, const char* shmName, const struct stat& status) {
    const TSString self = TSString("/proc/self/fd/") + std::to_string(checked).c_str();
    int writable;
    do {
        writable = ::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (writable < 0 && errno == EINTR);
    if (writable < 0 && errno == ENOENT) {
        do {
            writable = ::shm_open(shmName, O_RDWR | O_NONBLOCK, 0);
        } while (writable < 0 && errno == EINTR);
    }
    if (writable < 0)
        return -1;
    struct stat now {};
    if (::fstat(writable, &now) != 0 || now.st_dev != status.st_dev || now.st_ino != status.st_ino) {
        ::close(writable);
        errno = EAGAIN;
        return -1;
    }
    return writable;
}

}  // namespace

TSSegmentResult TSPosixSharedMemorySegment::Open() {
    shmName = TSPosixObjectName(name);
    // Looked at before it is opened for writing: what stands at the name
    // may be another user's file or FIFO, made first to be taken for ours,
    // and such an object is never opened for writing (nor waited on: a FIFO
    // opens at once without blocking).
    do {
        handle = ::shm_open(shmName.c_str(), O_RDONLY | O_NONBLOCK, 0);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        if (errno == EACCES)
            return TSSegmentAccessDenied;
        return errno == ENOENT ? TSSegmentNotFound : TSSegmentFailed;
    }
    // Another user's object at our name (made first, to be taken for ours)
    // is neither mapped nor touched. Mapping past the object's end would
    // turn the first touch there into SIGBUS; a short object is reported
    // instead.
    // A second name is another user's doing as much: one given to our
    // segment would let them hand it to our next connector, and our name
    // could not go again with the link (removals pass over such objects).
    struct stat status {};
    const bool known = ::fstat(handle, &status) == 0 && length != 0;
    // A directory could not be opened for writing at all (EISDIR): it is
    // answered as before, whoever owns it.
    if (known && S_ISDIR(status.st_mode)) {
        ::close(handle);
        handle = -1;
        errno = EISDIR;
        return TSSegmentFailed;
    }
    if (known && (status.st_uid != ::geteuid() || status.st_nlink > 1)) {
        foundOwner = foundCreator = status.st_uid;
        foundNames = std::uint64_t(status.st_nlink);
        ::close(handle);
        handle = -1;
        return TSSegmentNotOurs;
    }
    if (known && !S_ISREG(status.st_mode)) {
        ::close(handle);
        handle = -1;
        return failedFor(refusalFacts().object(), EINVAL);
    }
    if (!known || std::uint64_t(status.st_size) < length) {
        ::close(handle);
        handle = -1;
        return known ? TSSegmentShort : TSSegmentFailed;
    }
    {
        const int writable = reopenForWriting(handle, shmName.c_str(), status);
        const int error = errno;
        ::close(handle);
        handle = writable;
        if (handle < 0)
            return error == EACCES ? TSSegmentAccessDenied : failedFor(refusalFacts().object(), error);
    }
    objectSize = std::uint64_t(status.st_size);
    identity = status;
    identityKnown = true;
    // A peer that made the object without taking its pages leaves the touch
    // that finds none to whoever comes first: they are taken here as well.
    // Pages already taken stay as they are, and so does what they hold.
    if (const int error = takePages(handle, length); error != 0) {
        ::close(handle);
        handle = -1;
        return failedFor(refusalFacts().object(), error);
    }
    return map(false);
}

void TSPosixSharedMemorySegment::Destroy() {
    Detach();
    Unlink();
}

void TSPosixSharedMemorySegment::Detach() {
    if (bytes != nullptr)
        ::munmap(bytes, length);
    if (handle >= 0)
        ::close(handle);
    bytes = nullptr;
    handle = -1;
}

// Never another user's object: the sweep comes here with a name from a
// record, and the name may be another user's segment by now. A segment this
// object made or opened goes only while the name still stands for it.
void TSPosixSharedMemorySegment::Unlink() {
    if (identityKnown)
        (void)TSRemovePosixSegmentIfStill(shmName.c_str(), identity);
    else
        (void)TSRemoveOwnPosixSegment(shmName.c_str(), ::geteuid());
}

bool TSPosixSharedMemorySegment::NameTaken() const {
    struct stat found {};
    return ::lstat(entryPath().c_str(), &found) == 0 || errno != ENOENT;
}

TSString TSPosixSharedMemorySegment::entryPath() const { return "/dev/shm" + TSPosixObjectName(name); }

TSRefusal TSPosixSharedMemorySegment::refusalFacts() const {
    TSRefusal facts;
    facts.kind = "segment";
    facts.path = entryPath();
    return facts;
}

std::ostream& TSPosixSharedMemorySegment::Dump(std::ostream& out) const {
    out << "<TSPosixSharedMemorySegment";
    dumpFields(out);
    return out << " handle=\"" << handle << "\"></TSPosixSharedMemorySegment>";
}

// System V kind.

TSSYSVSharedMemorySegment::TSSYSVSharedMemorySegment(const TSString& name) : TSSharedMemorySegment(name) {
    shmName = "/tmp/" + name;
}

namespace {

// The key ftok gives for the file open on `descriptor`, from the descriptor
// that was checked rather than from the name again: the low 16 bits of the
// inode, the low 8 of the device, and the project id above them.
key_t keyOfOpenFile(int descriptor, int project) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return -1;
    return key_t((status.st_ino & 0xffff) | ((status.st_dev & 0xff) << 16) | ((unsigned(project) & 0xff) << 24));
}

}  // namespace

bool TSSYSVSharedMemorySegment::makeKey(KeyFile use) {
    shmName = "/tmp/" + name;
    // The key file only gives ftok an inode to hash, but it stands in /tmp,
    // where every user may make names first: it is opened and checked as
    // the files of the sync-object folder are, never followed, read or
    // written, and only this user's is used (a link's segments are its
    // user's alone).
    int descriptor = -1;
    try {
        if (use == KeyFile::make) {
            bool created = false;
            descriptor = TSMakeSyncObjectFile(shmName, O_RDONLY, ::geteuid(), created);
        } else {
            descriptor = TSOpenSyncObjectFile(shmName, O_RDONLY, S_IFREG, ::geteuid());
        }
    } catch (const TSException& failure) {
        if (TSIsSyncObjectRefusal(failure))
            throw;
        errno = failure.errnoValue();
        return false;
    }
    if (descriptor < 0)
        return false;
    struct stat status {};
    const bool known = ::fstat(descriptor, &status) == 0;
    shmKey = keyOfOpenFile(descriptor, 8);
    ::close(descriptor);
    if (!known || shmKey == -1)
        return false;
    keyFileDevice = status.st_dev;
    keyFileInode = status.st_ino;
    return true;
}

void TSSYSVSharedMemorySegment::removeKeyFile() {
    // Only the file that was keyed: the name is changed by its owner alone.
    struct stat named {};
    if (keyFileInode != 0 && ::lstat(shmName.c_str(), &named) == 0 && named.st_dev == keyFileDevice &&
        named.st_ino == keyFileInode)
        ::unlink(shmName.c_str());
    keyFileInode = 0;
}

TSSegmentResult TSSYSVSharedMemorySegment::attachSegment(bool created) {
    void* address;
    do {
        address = ::shmat(handle, nullptr, 0);
    } while (address == reinterpret_cast<void*>(-1) && errno == EINTR);
    if (address == reinterpret_cast<void*>(-1)) {
        const int error = errno;
        if (created)
            ::shmctl(handle, IPC_RMID, nullptr);
        errno = error;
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
    // What failed is named: the key file, or the segment it keys.
    auto failed = [&](bool keyFile) {
        const int error = errno;
        if (!keyFileWasThere)
            removeKeyFile();
        return failedFor(keyFile ? "the key file " + entryPath() : refusalFacts().object(), error);
    };
    if (!makeKey(KeyFile::make))
        return failed(true);
    handle = ::shmget(shmKey, length, IPC_CREAT | IPC_EXCL | ownerOnly);
    if (handle < 0 && errno == EEXIST)
        return TSSegmentExists;
    if (handle < 0 && errno == EINVAL) {
        // With IPC_EXCL and no segment at the key, only the size can be
        // refused: above the system's shmmax (or below shmmin).
        const TSSegmentResult result = failed(false);
        failureReason = refusalFacts().object() + ": its size of " + std::to_string(length).c_str() +
                        " bytes is outside the system's limits on a System V segment's size (shmmax)";
        return result;
    }
    if (handle < 0)
        return failed(false);
    objectSize = length;
    return attachSegment(true) == TSSegmentOK ? TSSegmentOK : failed(false);
}

TSSegmentResult TSSYSVSharedMemorySegment::Open() {
    if (!makeKey(KeyFile::own))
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
    // Keys are easy to foresee (ftok of a key file's inode number): another
    // user's segment made in advance at our key is neither attached nor
    // touched. Its owner and its creator must both be this user, since its
    // creator may hand it to anyone with IPC_SET.
    const uid_t self = ::geteuid();
    if (status.shm_perm.uid != self || status.shm_perm.cuid != self) {
        foundOwner = status.shm_perm.uid;
        foundCreator = status.shm_perm.cuid;
        handle = -1;
        return TSSegmentNotOurs;
    }
    if (length == 0 || status.shm_segsz < length)
        return length == 0 ? TSSegmentFailed : TSSegmentShort;
    objectSize = status.shm_segsz;
    return attachSegment(false);
}

void TSSYSVSharedMemorySegment::Destroy() {
    removeKeyFile();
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
    // a stale key file may hash to the key of such a live segment. Both only
    // when the key file is ours: another user's is not touched, nor what it
    // keys.
    try {
        if (!makeKey(KeyFile::own))
            return;
    } catch (const TSException&) {
        return;
    }
    int id = ::shmget(shmKey, 0, ownerOnly);
    shmid_ds status {};
    if (id >= 0 && ::shmctl(id, IPC_STAT, &status) == 0 && status.shm_perm.uid == ::geteuid() &&
        status.shm_perm.cuid == ::geteuid() && (status.shm_nattch == 0 || !TSProcessExists(status.shm_cpid)))
        ::shmctl(id, IPC_RMID, nullptr);
    removeKeyFile();
}

bool TSSYSVSharedMemorySegment::NameTaken() const {
    struct stat found {};
    return ::lstat(entryPath().c_str(), &found) == 0 || errno != ENOENT;
}

TSString TSSYSVSharedMemorySegment::entryPath() const { return "/tmp/" + name; }

TSRefusal TSSYSVSharedMemorySegment::refusalFacts() const {
    char key[16];
    std::snprintf(key, sizeof key, "0x%08x", unsigned(shmKey));
    TSRefusal facts;
    facts.kind = "System V segment";
    facts.key = key;
    facts.path = entryPath();
    return facts;
}

std::ostream& TSSYSVSharedMemorySegment::Dump(std::ostream& out) const {
    out << "<TSSYSVSharedMemorySegment";
    dumpFields(out);
    return out << " shmKey=\"" << shmKey << "\" handle=\"" << handle << "\"></TSSYSVSharedMemorySegment>";
}
