#include "TSUnixSyncObject.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "TSException.h"
#include "TSRefusalText.h"

namespace {
std::atomic<TSSyncObjectDirectoryCheck> directoryCheck{nullptr};

// Every open of a name in the shared folders: no link followed, no wait (a
// FIFO without a writer or reader opens at once), no controlling terminal.
constexpr int sharedOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A few tries where a name changes under us; only its owner can change it.
constexpr int nameAttempts = 8;

// Records are a few bytes; a name record lists some hundred objects at most.
constexpr off_t largestRecord = 1 << 20;

// A file of the folder refused: another user's, or one with `names` names.
[[noreturn]] void refuseFile(const TSString& path, uid_t found, uid_t owner, std::uint64_t names = 1) {
    TS_REFUSE((TSRefusal{.kind = "file",
                         .path = path,
                         .key = {},
                         .reason = names > 1 ? TSRefusal::Reason::severalNames : TSRefusal::Reason::otherOwner,
                         .foundOwner = found,
                         .expectedOwner = owner,
                         .nameCount = names,
                         .drawnNamesOwn = false}));
}

// The owner's object of another kind (a directory or FIFO at a record's
// name) is no danger, only unusable.
void checkKind(const struct stat& status, mode_t kind) {
    if ((status.st_mode & S_IFMT) != kind)
        TS_THROW("Open error.", 4, S_ISLNK(status.st_mode) ? ELOOP : EINVAL);
}

}  // namespace

void TSSetSyncObjectDirectoryCheck(TSSyncObjectDirectoryCheck check) {
    directoryCheck.store(check, std::memory_order_release);
}

TSUnixSyncObject::TSUnixSyncObject() {
    TSSyncObjectDirectoryCheck check = directoryCheck.load(std::memory_order_acquire);
    if (check != nullptr && !check())
        TS_THROW("Sync object directory not initialized.", 1, 0);
}

bool TSExamineFoundSyncObject(const TSString& path, uid_t owner, struct stat& found) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return false;
        TS_THROW("Open error.", 4, errno);
    }
    if (status.st_uid != owner)
        refuseFile(path, status.st_uid, owner);
    // Our own objects never get a second name; a hard link of one of the
    // user's files (possible where fs.protected_hardlinks is off) does.
    if (!S_ISDIR(status.st_mode) && status.st_nlink > 1)
        refuseFile(path, owner, owner, status.st_nlink);
    found = status;
    return true;
}

bool TSSameSyncObject(int descriptor, const struct stat& found) {
    struct stat opened {};
    return ::fstat(descriptor, &opened) == 0 && opened.st_dev == found.st_dev && opened.st_ino == found.st_ino;
}

namespace {

// The descriptor check: the refusal, or "Open error." (code 4, EINVAL) for
// another kind; false when the object has lost its name since it was opened
// (its owner removed it).
bool checkOpenedObject(int descriptor, const TSString& path, mode_t kind, uid_t owner) {
    struct stat opened {};
    if (::fstat(descriptor, &opened) != 0)
        TS_THROW("Open error.", 4, errno);
    if (opened.st_uid != owner)
        refuseFile(path, opened.st_uid, owner);
    checkKind(opened, kind);
    if (opened.st_nlink == 0)
        return false;
    if (opened.st_nlink > 1)
        refuseFile(path, owner, owner, opened.st_nlink);
    return true;
}

}  // namespace

int TSOpenSyncObjectFile(const TSString& path, int access, mode_t kind, uid_t owner) {
    for (int attempt = 0; attempt < nameAttempts; ++attempt) {
        struct stat found {};
        if (!TSExamineFoundSyncObject(path, owner, found)) {
            errno = ENOENT;
            return -1;
        }
        checkKind(found, kind);
        const int descriptor = ::open(path.c_str(), access | sharedOpenFlags);
        if (descriptor < 0) {
            if (errno == ENOENT)
                continue;
            TS_THROW("Open error.", 4, errno);
        }
        try {
            if (checkOpenedObject(descriptor, path, kind, owner))
                return descriptor;
        } catch (...) {
            ::close(descriptor);
            throw;
        }
        ::close(descriptor);
    }
    errno = ENOENT;
    return -1;
}

int TSMakeSyncObjectFile(const TSString& path, int access, uid_t owner, bool& created) {
    for (int attempt = 0; attempt < nameAttempts; ++attempt) {
        int descriptor = ::open(path.c_str(), access | O_CREAT | O_EXCL | sharedOpenFlags, 0600);
        if (descriptor >= 0) {
            // Exactly owner-only, whatever the umask let through.
            (void)::fchmod(descriptor, 0600);
            created = true;
            return descriptor;
        }
        if (errno != EEXIST)
            TS_THROW("Open error.", 4, errno);
        descriptor = TSOpenSyncObjectFile(path, access, S_IFREG, owner);
        if (descriptor >= 0) {
            created = false;
            return descriptor;
        }
    }
    TS_THROW("Open error.", 4, ENOENT);
}

bool TSRemoveOwnSyncObject(const char* path, uid_t owner) noexcept {
    struct stat found {};
    if (::lstat(path, &found) != 0)
        return errno == ENOENT;
    // Only its owner (or root) could replace it between the look and the
    // unlink in a sticky folder, so the look holds. A second name is one
    // another user may have given our file, to have us remove theirs.
    if (found.st_uid != owner || (!S_ISDIR(found.st_mode) && found.st_nlink != 1))
        return false;
    return ::unlink(path) == 0 || errno == ENOENT;
}

bool TSSyncObjectStillAt(const char* path, uid_t owner, const struct stat& made) noexcept {
    struct stat found {};
    return ::lstat(path, &found) == 0 && found.st_uid == owner && found.st_dev == made.st_dev &&
           found.st_ino == made.st_ino;
}

bool TSRemoveSyncObjectIfStill(const char* path, uid_t owner, const struct stat& made) noexcept {
    if (!TSSyncObjectStillAt(path, owner, made))
        return true;
    return ::unlink(path) == 0 || errno == ENOENT;
}

namespace {

// `prefix` + `name` (without its leading "/") into `path`; false when it
// does not fit or the name is not a single file name. No allocation: the
// fatal-signal handlers call this.
bool posixObjectPath(char* path, std::size_t size, const char* prefix, const char* posixName) noexcept {
    while (*posixName == '/')
        ++posixName;
    if (*posixName == '\0')
        return false;
    std::size_t length = 0;
    for (const char* part : {prefix, posixName}) {
        const bool inName = part == posixName;
        for (; *part != '\0'; ++part) {
            if (length + 1 >= size || (inName && *part == '/'))
                return false;
            path[length++] = *part;
        }
    }
    path[length] = '\0';
    return true;
}

bool removeOwnPosixObject(const char* prefix, const char* posixName, uid_t owner) noexcept {
    char path[320];
    if (!posixObjectPath(path, sizeof path, prefix, posixName))
        return false;
    const int descriptor = ::open(path, O_RDONLY | sharedOpenFlags);
    if (descriptor < 0)
        return errno == ENOENT;
    struct stat found {};
    const bool ours = ::fstat(descriptor, &found) == 0 && S_ISREG(found.st_mode) && found.st_uid == owner &&
                      found.st_nlink == 1;
    ::close(descriptor);
    // The name is the object looked at: in sticky /dev/shm only its owner
    // (ourselves) could have removed or replaced it since.
    return ours && (::unlink(path) == 0 || errno == ENOENT);
}

}  // namespace

bool TSRemoveOwnPosixSegment(const char* posixName, uid_t owner) noexcept {
    return removeOwnPosixObject("/dev/shm/", posixName, owner);
}

bool TSRemoveOwnPosixSemaphore(const char* posixName, uid_t owner) noexcept {
    return removeOwnPosixObject("/dev/shm/sem.", posixName, owner);
}

bool TSRemovePosixSegmentIfStill(const char* posixName, const struct stat& made) noexcept {
    char path[320];
    if (!posixObjectPath(path, sizeof path, "/dev/shm/", posixName))
        return false;
    return TSRemoveSyncObjectIfStill(path, made.st_uid, made);
}

namespace {

// A record's holder keeps its lock for one read or write of a few bytes. One
// that keeps it for longer is stopped or stuck (a process forked by a holder
// shares the lock and may keep it for as long as it runs), and is not waited
// for without end: the record is then left as it is, for a sweep.
constexpr auto longestRecordLockWait = std::chrono::seconds(5);

// The whole-file lock of a record, waited for at most longestRecordLockWait;
// 0, or the errno of the failure (ETIMEDOUT past the wait).
int lockWholeFile(int descriptor) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const auto until = std::chrono::steady_clock::now() + longestRecordLockWait;
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        if (::fcntl(descriptor, F_OFD_SETLK, &whole) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EACCES)
            return errno;
        if (std::chrono::steady_clock::now() >= until)
            return ETIMEDOUT;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
}

}  // namespace

TSSyncObjectFile::TSSyncObjectFile(const TSString& path, uid_t owner, bool create) : path(path) {
    for (int attempt = 0; attempt < nameAttempts; ++attempt) {
        made = false;
        descriptor = create ? TSMakeSyncObjectFile(path, O_RDWR, owner, made)
                            : TSOpenSyncObjectFile(path, O_RDWR, S_IFREG, owner);
        if (descriptor < 0)
            return;
        const int error = lockWholeFile(descriptor);
        if (error != 0) {
            close();
            TS_THROW("Lock error.", 4, error);
        }
        // The holder we waited for may have removed the file, and another
        // process may have made a new one under the name since.
        struct stat locked {}, named {};
        if (::fstat(descriptor, &locked) == 0 && locked.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
            return;
        close();
    }
    // A record that keeps going as soon as it is locked is nobody's to
    // read; one to make must be there.
    if (create)
        TS_THROW("Open error.", 4, ENOENT);
}

TSSyncObjectFile::~TSSyncObjectFile() { close(); }

void TSSyncObjectFile::close() {
    if (descriptor >= 0) {
        // Unlocked before the close: the lock belongs to the open file, which
        // a process forked meanwhile shares and would keep locked.
        struct flock whole {};
        whole.l_type = F_UNLCK;
        whole.l_whence = SEEK_SET;
        (void)::fcntl(descriptor, F_OFD_SETLK, &whole);
        ::close(descriptor);
    }
    descriptor = -1;
}

struct stat TSSyncObjectFile::status() const {
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0)
        status = {};
    return status;
}

TSSmartPointer<TSData> TSSyncObjectFile::read() {
    TSSmartPointer<TSData> data = TSData::createEmpty();
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(descriptor, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            TS_THROW("Read error.", 4, errno);
        if (got == 0)
            return data;
        offset += got;
        if (offset > largestRecord)
            TS_THROW("Read error.", 4, EFBIG);
        data->appendBytes(buffer, std::uint64_t(got));
    }
}

void TSSyncObjectFile::write(TSData& bytes) {
    const char* text = reinterpret_cast<const char*>(bytes.getBytes());
    const off_t length = off_t(bytes.getTotalLength());
    off_t offset = 0;
    while (offset < length) {
        const ssize_t put = ::pwrite(descriptor, text + offset, std::size_t(length - offset), offset);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            TS_THROW("Write error.", 4, put < 0 ? errno : EIO);
        offset += put;
    }
    if (::ftruncate(descriptor, length) != 0)
        TS_THROW("Write error.", 4, errno);
}

void TSSyncObjectFile::writeRecord(TSData& bytes) {
    try {
        write(bytes);
    } catch (const TSException&) {
        if (made) {
            try {
                remove();
            } catch (const TSException&) {
                // the write's failure is the one to tell
            }
        }
        throw;
    }
}

bool TSSyncObjectFile::restrictToOwner() { return ::fchmod(descriptor, 0600) == 0; }

void TSSyncObjectFile::remove() {
    // The name goes only while it is still the locked file's.
    struct stat locked {};
    if (::fstat(descriptor, &locked) != 0)
        TS_THROW("Unlink error.", 4, errno);
    if (!TSRemoveSyncObjectIfStill(path.c_str(), locked.st_uid, locked))
        TS_THROW("Unlink error.", 4, errno);
}

bool TSIsSyncObjectRefusal(const TSException& failure) { return failure.refusal() != nullptr; }

void TSReportSyncObjectRefusal(const TSException& failure) {
    if (const TSRefusal* refusal = failure.refusal())
        TSReportLineOnce(refusal->line());
}
