#include "TSUnixSyncObject.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "TSException.h"

namespace {
std::atomic<TSSyncObjectDirectoryCheck> directoryCheck{nullptr};

const char refusalStart[] = "Tessaron: cannot use the file ";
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
        TSRefuseFoundSyncObject(path, "it belongs to user " + TSString(std::to_string(status.st_uid).c_str()) +
                                          ", not to user " + std::to_string(owner).c_str());
    // Our own objects never get a second name; a hard link of one of the
    // user's files (possible where fs.protected_hardlinks is off) does.
    if (!S_ISDIR(status.st_mode) && status.st_nlink > 1)
        TSRefuseFoundSyncObject(path, "it has " + TSString(std::to_string(status.st_nlink).c_str()) + " names");
    found = status;
    return true;
}

bool TSSameSyncObject(int descriptor, const struct stat& found) {
    struct stat opened {};
    return ::fstat(descriptor, &opened) == 0 && opened.st_dev == found.st_dev && opened.st_ino == found.st_ino;
}

void TSRefuseFoundSyncObject(const TSString& path, const TSString& reason) {
    TS_THROW(refusalStart + path + ": " + reason + ".", 4, EPERM);
}

bool TSIsSyncObjectRefusal(const TSException& failure) {
    return failure.code() == 4 && failure.errnoValue() == EPERM &&
           failure.message().compare(0, sizeof refusalStart - 1, refusalStart) == 0;
}

void TSReportSyncObjectRefusal(const TSException& failure) {
    if (!TSIsSyncObjectRefusal(failure))
        return;
    static std::mutex reportMutex;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> guard(reportMutex);
    if (reported.insert(failure.message().c_str()).second) {
        std::fprintf(stderr, "%s\n", failure.message().c_str());
        std::fflush(stderr);
    }
}
