#include "TSSHMRecordManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "TSException.h"
#include "TSMutex.h"
#include "TSProcessInfo.h"
#include "TSSyncObjectNameRecord.h"
#include "TSSystemEnvironment.h"
#include "TSThreadsFactory.h"
#include "TSUnixSyncObject.h"

namespace {

// How long a record may stay as made, empty, before it counts as left by a
// process that died between making and writing it: far longer than that
// moment ever lasts.
constexpr time_t unwrittenRecordSeconds = 60;

std::int32_t slotValue(const char* text, std::size_t length) {
    if (length == 0)
        return 0;
    return static_cast<std::int32_t>(std::strtol(TSString(text, length).c_str(), nullptr, 10));
}

// Rethrows a file failure as the operation's own. Another user's file at
// the record's name is not a file failure: its refusal goes on as it is,
// for the link to fail with it.
[[noreturn]] void rethrowFileFailure(const char* message, const TSException& failure) {
    if (TSIsSyncObjectRefusal(failure))
        throw;
    TS_THROW(message, 70, failure.errnoValue());
}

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

namespace {

// The callers hold the record's file lock across a whole read-modify-write,
// so two processes updating one record at once never lose an update.
TSSHMRecord readRecord(TSSyncObjectFile& file) { return TSSHMRecordFileFormat::parse(*file.read()); }

// A record this call made and could not write (a full folder) goes at
// once: left empty, it would stand until a sweep a minute later.
void writeRecord(TSSyncObjectFile& file, const TSSHMRecord& record) {
    file.writeRecord(*TSSHMRecordFileFormat::format(record));
}

// Whether the record, read under its lock, names a live process; a
// malformed record names none.
bool namesLiveProcess(TSSyncObjectFile& file) {
    try {
        const TSSHMRecord record = readRecord(file);
        return TSProcessExists(record.first) || TSProcessExists(record.second);
    } catch (const TSException& failure) {
        if (failure.code() != 15)
            throw;
        return false;
    }
}

}  // namespace

void TSSHMRecordManager::createRecord(const TSString& identifier, pid_t processId, uid_t owner) {
    const TSString path = pathFor(identifier);
    struct stat found {};
    if (::lstat(path.c_str(), &found) == 0) {
        addProcessToRecord(identifier, processId, owner);
        return;
    }
    TSMutex hold(managerLock);
    bool permissionsSet = false;
    try {
        TSSyncObjectFile file(path, owner, true);
        writeRecord(file, {processId, 0});
        permissionsSet = file.restrictToOwner();
    } catch (const TSException& failure) {
        rethrowFileFailure("Error from file handle or file manager.", failure);
    }
    if (!permissionsSet)
        TS_THROW("Unable to set file permissions", 4, 0);
}

void TSSHMRecordManager::addProcessToRecord(const TSString& identifier, pid_t processId, uid_t owner) {
    (void)addProcess(identifier, processId, owner, true);
}

bool TSSHMRecordManager::addProcessToStandingRecord(const TSString& identifier, pid_t processId, uid_t owner) {
    return addProcess(identifier, processId, owner, false);
}

bool TSSHMRecordManager::addProcess(const TSString& identifier, pid_t processId, uid_t owner, bool makeIfMissing) {
    const TSString path = pathFor(identifier);
    const std::int32_t p = processId;
    TSMutex hold(managerLock);
    bool permissionsSet = false;
    try {
        TSSyncObjectFile file(path, owner, makeIfMissing);
        if (!file.isOpen())
            return false;
        TSSHMRecord record{p, 0};
        // A file another process has just made and not yet written is empty.
        if (!file.created() && file.status().st_size > 0) {
            record = readRecord(file);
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
        writeRecord(file, record);
        permissionsSet = file.restrictToOwner();
    } catch (const TSException& failure) {
        rethrowFileFailure("File handle or file manager exception.", failure);
    }
    if (!permissionsSet)
        TS_THROW("Unable to set file permissions", 4, 0);
    return true;
}

void TSSHMRecordManager::removeProcessFromRecord(const TSString& identifier, pid_t processId, uid_t owner) {
    const TSString path = pathFor(identifier);
    const std::int32_t p = processId;
    TSMutex hold(managerLock);
    try {
        TSSyncObjectFile file(path, owner, false);
        if (!file.isOpen())
            return;
        TSSHMRecord record = readRecord(file);
        // A peer that died never removes itself: its slot goes too, so the
        // survivor's close leaves no record behind.
        for (std::int32_t* slot : {&record.first, &record.second})
            if (*slot == p || !TSProcessExists(*slot))
                *slot = 0;
        if (record.first == 0 && record.second == 0)
            file.remove();
        else
            writeRecord(file, record);
    } catch (const TSException& failure) {
        rethrowFileFailure("File handle or file manager exception.", failure);
    }
}

bool TSSHMRecordManager::removeStaleRecord(const TSString& identifier, const std::function<void()>& alongWith) {
    const TSString path = pathFor(identifier);
    TSMutex hold(managerLock);
    try {
        // Under the record's lock throughout: a process that adds itself to
        // the record waits, and a record its owners removed meanwhile (their
        // segment went first) is left alone. Only this user's records are
        // judged.
        TSSyncObjectFile file(path, ::geteuid(), false);
        if (!file.isOpen())
            return false;
        bool stale;
        const struct stat status = file.status();
        if (status.st_size == 0) {
            // Made and not yet written: its process is writing it now,
            // unless it has stayed so for long.
            stale = ::time(nullptr) - status.st_mtime >= unwrittenRecordSeconds;
        } else {
            stale = !namesLiveProcess(file);
        }
        if (!stale)
            return false;
        alongWith();
        file.remove();
        return true;
    } catch (const TSException& failure) {
        rethrowFileFailure("File handle or file manager exception.", failure);
    }
}

void TSSHMRecordManager::deleteRecord(const TSString& identifier, uid_t owner) {
    const TSString path = pathFor(identifier);
    TSMutex hold(managerLock);
    try {
        TSSyncObjectFile file(path, owner, false);
        if (file.isOpen())
            file.remove();
    } catch (const TSException& failure) {
        rethrowFileFailure("File manager exception.", failure);
    }
}

bool TSSHMRecordManager::recordHasLiveProcess(const TSString& identifier) {
    const TSString path = pathFor(identifier);
    TSMutex hold(managerLock);
    try {
        TSSyncObjectFile file(path, ::geteuid(), false);
        return file.isOpen() && namesLiveProcess(file);
    } catch (const TSException& failure) {
        rethrowFileFailure("File manager or file handle exception.", failure);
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
        rethrowFileFailure("File handle or file manager operation failed.", failure);
    }
    return identifiers;
}

std::ostream& operator<<(std::ostream& out, const TSSHMRecordManager& manager) {
    out << "<TSSHMRecordManager>";
    if (!manager.recordFileDirectory.empty())
        out << "<recordFileDirectory>" << manager.recordFileDirectory << "</recordFileDirectory>";
    return out << "</TSSHMRecordManager>";
}
