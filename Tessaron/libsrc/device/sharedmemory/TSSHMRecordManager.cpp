#include "TSSHMRecordManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "TSException.h"
#include "TSFileHandle.h"
#include "TSFilePermissions.h"
#include "TSMutex.h"
#include "TSProcessInfo.h"
#include "TSSyncObjectNameRecord.h"
#include "TSSystemEnvironment.h"
#include "TSThreadsFactory.h"

namespace {

// Holds a record file's whole-file lock for one read or one write. The file
// is never made by taking the lock: one its owner removed meanwhile stays
// removed, and `held()` says false. A lock taken on a file that was removed
// or replaced while this side waited is let go and taken again on the file
// now at the path.
class RecordLock {
public:
    explicit RecordLock(const TSString& path) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            descriptor = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (descriptor < 0) {
                if (errno == ENOENT)
                    return;
                TS_THROW("Open error.", 4, errno);
            }
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            int rc;
            do {
                rc = ::fcntl(descriptor, F_OFD_SETLKW, &whole);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                const int error = errno;
                release();
                TS_THROW("Lock error.", 4, error);
            }
            struct stat locked {}, named {};
            if (::fstat(descriptor, &locked) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
                return;
            release();
        }
    }
    ~RecordLock() { release(); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

    bool held() const { return descriptor >= 0; }
    // The locked file's size, or -1.
    off_t size() const {
        struct stat status {};
        return held() && ::fstat(descriptor, &status) == 0 ? status.st_size : -1;
    }
    time_t modified() const {
        struct stat status {};
        return held() && ::fstat(descriptor, &status) == 0 ? status.st_mtime : 0;
    }

private:
    void release() {
        if (descriptor >= 0)
            ::close(descriptor); // the lock belongs to this open file and goes with it
        descriptor = -1;
    }
    int descriptor = -1;
};

// How long a record may stay as made, empty, before it counts as left by a
// process that died between making and writing it: far longer than that
// moment ever lasts.
constexpr time_t unwrittenRecordSeconds = 60;

std::int32_t slotValue(const char* text, std::size_t length) {
    if (length == 0)
        return 0;
    return static_cast<std::int32_t>(std::strtol(TSString(text, length).c_str(), nullptr, 10));
}

TSFilePermissions ownerReadWrite() {
    TSFilePermissions permissions;
    permissions.setReadPermissions(true, false, false);
    permissions.setWritePermissions(true, false, false);
    return permissions;
}

// Rethrows a file failure as the operation's own.
[[noreturn]] void fail(const char* message, const TSException& failure) { TS_THROW(message, 70, failure.errnoValue()); }

}  // namespace

TSSHMRecord TSSHMRecordFileFormat::parse(TSData& bytes) {
    const char* start = reinterpret_cast<const char*>(bytes.getBytes());
    const std::size_t total = start == nullptr ? 0 : std::size_t(bytes.getTotalLength());
    const std::size_t length = start == nullptr ? 0 : strnlen(start, total);
    const char* colon = start == nullptr ? nullptr : static_cast<const char*>(std::memchr(start, ':', length));
    if (colon == nullptr)
        TS_THROW("Record file has invalid format.", 15, 0);
    const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', length));
    const char* end = (lineFeed == nullptr || lineFeed < colon) ? start + length : lineFeed;
    return {slotValue(start, std::size_t(colon - start)), slotValue(colon + 1, std::size_t(end - colon - 1))};
}

TSSmartPointer<TSData> TSSHMRecordFileFormat::format(const TSSHMRecord& record) {
    TSString text;
    if (record.first != 0)
        text += std::to_string(record.first).c_str();
    text += ":";
    if (record.second != 0)
        text += std::to_string(record.second).c_str();
    text += "\n";
    return TSData::createWithBytes(text.data(), text.size());
}

std::ostream& operator<<(std::ostream& out, const TSSHMRecordFileFormat&) { return out << "</TSSHMRecordFileFormat>"; }

TSSHMRecordManager::TSSHMRecordManager() : TSSHMRecordManager(TSTemporaryDirectory()) {}

TSSHMRecordManager::TSSHMRecordManager(const TSString& directory) : recordFileDirectory(directory) {
    managerLock = TSThreadsFactory().createMutexHandle(1, false);
    if (managerLock == nullptr)
        TS_THROW("Unable to create the record manager lock.", 1, 0);
}

TSSHMRecordManager::~TSSHMRecordManager() { delete managerLock; }

TSString TSSHMRecordManager::recordFileName(const TSString& identifier) { return "tsshm-" + identifier + ".rec"; }

bool TSSHMRecordManager::isRecordFileName(const TSString& name) {
    if (name.empty() || name.compare(0, 6, "tsshm-") != 0 || name.size() < 6)
        return false;
    const std::size_t dot = name.find('.');
    return dot != TSString::npos && name.compare(dot, TSString::npos, ".rec") == 0;
}

TSString TSSHMRecordManager::identifierFromRecordFileName(const TSString& name) {
    if (name.size() <= 6)
        return TSString();
    const std::size_t dot = name.find('.', 6);
    return name.substr(6, dot == TSString::npos ? TSString::npos : dot - 6);
}

TSString TSSHMRecordManager::pathFor(const TSString& identifier) const {
    return recordFileDirectory + TSPathSeparator() + recordFileName(identifier);
}

// The callers hold the record's file lock across a whole read-modify-write,
// so two processes updating one record at once never lose an update.
TSSHMRecord TSSHMRecordManager::readRecord(const TSString& path) {
    TSSmartPointer<TSFileHandle> in = TSFileHandle::openForReading(path);
    TSSmartPointer<TSData> bytes = in->readData();
    in->close();
    return TSSHMRecordFileFormat::parse(*bytes);
}

void TSSHMRecordManager::writeRecord(const TSString& path, const TSSHMRecord& record) {
    TSSmartPointer<TSData> bytes = TSSHMRecordFileFormat::format(record);
    // Rewritten in place, never emptied first: see openForRewriting.
    TSSmartPointer<TSFileHandle> out = TSFileHandle::openForRewriting(path);
    (void)out->writeData(*bytes);
    out->truncate(std::int64_t(bytes->getTotalLength()));
    out->close();
}

namespace {

// Makes the record file owner-only before anything is in it (the file lock
// would create it world-writable), never through a planted link; whether it
// is new.
bool ensureRecordFile(const TSString& path) {
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
        ::close(descriptor);
        return true;
    }
    if (errno != EEXIST)
        TS_THROW("Open error.", 4, errno);
    return false;
}

}  // namespace

namespace {

// Runs `update` on the record file at `path` under its lock, the file made
// first (owner-only) if there is none; `update` learns whether this call
// made it. A file removed between the making and the locking is made again.
template <typename Update>
void withRecordFile(const TSString& path, Update update) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const bool created = ensureRecordFile(path);
        RecordLock lock(path);
        if (!lock.held())
            continue;
        update(created, lock);
        return;
    }
    TS_THROW("Open error.", 4, ENOENT);
}

}  // namespace

void TSSHMRecordManager::createRecord(const TSString& identifier, pid_t processId) {
    const TSString path = pathFor(identifier);
    bool exists;
    try {
        exists = fileManager.fileExistsAtPath(path);
    } catch (const TSException& failure) {
        fail("Error from file handle or file manager.", failure);
    }
    if (exists) {
        addProcessToRecord(identifier, processId);
        return;
    }
    TSMutex hold(managerLock);
    bool permissionsSet = false;
    try {
        withRecordFile(path, [&](bool, const RecordLock&) {
            writeRecord(path, {processId, 0});
            permissionsSet = fileManager.setAccessPermissionsForObjectAtPath(path, ownerReadWrite());
        });
    } catch (const TSException& failure) {
        fail("Error from file handle or file manager.", failure);
    }
    if (!permissionsSet)
        TS_THROW("Unable to set file permissions", 4, 0);
}

void TSSHMRecordManager::addProcessToRecord(const TSString& identifier, pid_t processId) {
    const TSString path = pathFor(identifier);
    const std::int32_t p = processId;
    TSMutex hold(managerLock);
    bool permissionsSet = false;
    try {
        withRecordFile(path, [&](bool created, const RecordLock& lock) {
            TSSHMRecord record{p, 0};
            // A file another process has just made and not yet written is empty.
            if (!created && lock.size() > 0) {
                record = readRecord(path);
                auto& [a, b] = record;
                if (a == 0) {
                    if (b != p)
                        a = p;
                } else if (b == 0) {
                    if (a != p)
                        b = p;
                } else if (a == p) {
                    if (b == p)
                        b = 0;
                } else if (b != p) {
                    a = p;
                }
            }
            writeRecord(path, record);
            permissionsSet = fileManager.setAccessPermissionsForObjectAtPath(path, ownerReadWrite());
        });
    } catch (const TSException& failure) {
        fail("File handle or file manager exception.", failure);
    }
    if (!permissionsSet)
        TS_THROW("Unable to set file permissions", 4, 0);
}

void TSSHMRecordManager::removeProcessFromRecord(const TSString& identifier, pid_t processId) {
    const TSString path = pathFor(identifier);
    const std::int32_t p = processId;
    TSMutex hold(managerLock);
    try {
        RecordLock lock(path);
        if (!lock.held())
            return;
        TSSHMRecord record = readRecord(path);
        // A peer that died never removes itself: its slot goes too, so the
        // survivor's close leaves no record behind.
        for (std::int32_t* slot : {&record.first, &record.second})
            if (*slot == p || !TSProcessExists(*slot))
                *slot = 0;
        if (record.first == 0 && record.second == 0) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                TS_THROW("Unlink error.", 4, errno);
        } else {
            writeRecord(path, record);
        }
    } catch (const TSException& failure) {
        fail("File handle or file manager exception.", failure);
    }
}

// Whether the record at `path`, read under its lock, names a live process;
// a malformed record names none.
bool TSSHMRecordManager::namesLiveProcess(const TSString& path) {
    try {
        const TSSHMRecord record = readRecord(path);
        return TSProcessExists(record.first) || TSProcessExists(record.second);
    } catch (const TSException& failure) {
        if (failure.code() != 15)
            throw;
        return false;
    }
}

bool TSSHMRecordManager::removeStaleRecord(const TSString& identifier, const std::function<void()>& alongWith) {
    const TSString path = pathFor(identifier);
    TSMutex hold(managerLock);
    try {
        // Under the record's lock throughout: a process that adds itself to
        // the record waits, and a record its owners removed meanwhile (their
        // segment went first) is left alone.
        RecordLock lock(path);
        if (!lock.held())
            return false;
        bool stale;
        if (lock.size() == 0) {
            // Made and not yet written: its process is writing it now,
            // unless it has stayed so for long.
            stale = ::time(nullptr) - lock.modified() >= unwrittenRecordSeconds;
        } else {
            stale = !namesLiveProcess(path);
        }
        if (!stale)
            return false;
        alongWith();
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            TS_THROW("Unlink error.", 4, errno);
        return true;
    } catch (const TSException& failure) {
        fail("File handle or file manager exception.", failure);
    }
}

void TSSHMRecordManager::deleteRecord(const TSString& identifier) {
    const TSString path = pathFor(identifier);
    TSMutex hold(managerLock);
    try {
        if (fileManager.fileExistsAtPath(path))
            fileManager.deleteFileAtPath(path);
    } catch (const TSException& failure) {
        fail("File manager exception.", failure);
    }
}

bool TSSHMRecordManager::recordHasLiveProcess(const TSString& identifier) {
    const TSString path = pathFor(identifier);
    TSMutex hold(managerLock);
    try {
        RecordLock lock(path);
        return lock.held() && namesLiveProcess(path);
    } catch (const TSException& failure) {
        fail("File manager or file handle exception.", failure);
    }
}

TSVector<TSString> TSSHMRecordManager::recordIdentifiers() {
    TSMutex hold(managerLock);
    TSVector<TSString> identifiers;
    try {
        for (const TSString& name : fileManager.entriesOfDirectoryAtPath(recordFileDirectory)) {
            if (!isRecordFileName(name))
                continue;
            struct stat status {};
            const TSString path = recordFileDirectory + TSPathSeparator() + name;
            if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
                continue;
            TSString identifier = identifierFromRecordFileName(name);
            if (TSIsSafeSyncObjectName(identifier))
                identifiers.push_back(identifier);
        }
    } catch (const TSException& failure) {
        fail("File handle or file manager operation failed.", failure);
    }
    return identifiers;
}

std::ostream& operator<<(std::ostream& out, const TSSHMRecordManager& manager) {
    out << "<TSSHMRecordManager>";
    if (!manager.recordFileDirectory.empty())
        out << "<recordFileDirectory>" << manager.recordFileDirectory << "</recordFileDirectory>";
    return out << "</TSSHMRecordManager>";
}
