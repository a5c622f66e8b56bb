#include "TSThreadModule.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "TSException.h"
#include "TSFileManager.h"
#include "TSMonotonicClock.h"
#include "TSProcessInfo.h"
#include "TSRefusalText.h"
#include "TSSyncObjectNameRecord.h"
#include "TSSystemEnvironment.h"
#include "TSThread.h"
#include "TSTrustedFolder.h"
#include "TSUnixSyncObject.h"
#include "TSOnce.h"

namespace {

std::mutex moduleMutex;
TSThread* recordManagerThread = nullptr;  // under moduleMutex
bool recordManagerStarted = false;        // under moduleMutex
std::atomic<bool> stopRequested{false};

// The record-manager thread's sleep; a monotonic clock, so setting the
// system clock neither cuts it short nor stretches it.
pthread_mutex_t wakeMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wakeCondition;
TSOnce wakeConditionOnce;

void makeWakeCondition() {
    wakeConditionOnce.call([] {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&wakeCondition, &attributes);
        pthread_condattr_destroy(&attributes);
    });
}

std::mutex setUpMutex;
bool setUpTried = false;   // under setUpMutex
bool setUpResult = false;  // under setUpMutex

// The folder that holds the sync folder, and the sync folder's name in it.
std::pair<std::string, std::string> splitFolderPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// What stands at `name` in the folder `parent`: opened as a folder without
// following a link (made first, with `mode`, when missing), and looked at
// on its descriptor; or, when it cannot be opened so, looked at without
// following a link. `found` tells whether `status` describes anything;
// -1 with `error` when no folder could be opened.
int openOrMake(int parent, const std::string& name, mode_t mode, struct stat& status, bool& found, int& error) {
    found = false;
    error = ENOENT;
    // A name removed between its making and its opening is made again;
    // someone who keeps removing it gets a few tries.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int descriptor = TSOpenFolderAt(parent, name, O_RDONLY, status, found);
        if (descriptor >= 0)
            return descriptor;
        error = errno;
        if (found || error != ENOENT)
            return -1;
        const int made = TSMakeFolderInPlace(parent, name, mode);
        if (made != 0 && made != EEXIST) {
            error = made;
            return -1;
        }
    }
    return -1;
}

// Whoever owns a sticky folder may rename or remove anything in it, so a
// folder (or a link at its name) that belongs to another user than root or
// this one is never used.
bool belongsToAnotherUser(const struct stat& status) {
    return status.st_uid != 0 && status.st_uid != ::geteuid();
}

// The reason an existing folder that this user may not enter or write in
// is refused.
std::string closedFolderProblem(const struct stat& status) {
    return ("it is not open to user " + TSDecimal(::geteuid()) + " (its mode is " + TSModeText(status.st_mode) +
            " and it belongs to user " + TSDecimal(status.st_uid) + ")")
        .c_str();
}

// What stands at a name that should hold a folder, when it is not one:
// nothing (the error that said so), a link or another kind of file.
std::string notAFolderProblem(const struct stat& status, bool found, int error) {
    if (!found)
        return std::strerror(error);
    if (!S_ISDIR(status.st_mode) || error == ENOTDIR || error == ELOOP)
        return TSNotAFolderProblem(status);
    return {};
}

// What stands in the way of using the shared folder, when it is not
// another user's: empty when it can be used as it stands. A folder found
// there is never given a mode; only the one made here gets its mode, and
// gets it before it stands at its name.
std::string sharedFolderProblem(int parent, const std::string& name, int descriptor, const struct stat& status,
                                bool found, int error) {
    if (descriptor >= 0) {
        std::string problem = TSFolderTrustProblem(status);
        if (problem.empty() && ::faccessat(parent, name.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0)
            problem = closedFolderProblem(status);
        return problem;
    }
    if (std::string problem = notAFolderProblem(status, found, error); !problem.empty())
        return problem;
    return error == EACCES ? closedFolderProblem(status) : std::strerror(error);
}

// The user's own folder beside the shared one: made 0700 when missing, and
// used only when it is a real folder of this user's with mode 0700; what is
// wrong with it otherwise, or empty.
std::string ownFolderProblem(int descriptor, const struct stat& status, bool found, int error) {
    if (std::string problem = notAFolderProblem(status, found, error); !problem.empty())
        return problem;
    if (status.st_uid != ::geteuid())
        return TSNotOwnersReason(status.st_uid, ::geteuid()).c_str();
    if ((status.st_mode & 07777) != 0700)
        return "its mode is " + std::string(TSModeText(status.st_mode).c_str()) + ", not 0700";
    if (descriptor < 0)
        return std::strerror(error);
    return {};
}

// The one-line refusal of a set-up, once per process for each text (the
// set-up runs again with every environment).
void reportRefusal(const TSFolderRefusal& refusal) {
    TSReportLineOnce(("Tessaron: cannot use the folder " + refusal.folder + ": " + refusal.reason + ".").c_str());
}

// Chooses the folder TSTemporaryDirectory gives from now on. The folder
// that holds it, and every folder above that one, must be trusted: no one
// but root and this user can then move the sync folder or put anything in
// its place, so its path keeps naming the folder checked here. False with
// `refusal` filled in when no folder can be used.
bool chooseDirectory(TSFolderRefusal& refusal) {
    const std::string shared = TSSharedTemporaryDirectory().c_str();
    const auto [parentPath, name] = splitFolderPath(shared);
    TSUseTemporaryDirectory(TSString());
    const int parent = TSOpenTrustedFolder(parentPath, refusal);
    if (parent < 0)
        return false;
    struct stat status {};
    bool found = false;
    int error = 0;
    int descriptor = openOrMake(parent, name, 01777, status, found, error);
    std::string folder = shared, problem;
    if (!found || !belongsToAnotherUser(status)) {
        problem = sharedFolderProblem(parent, name, descriptor, status, found, error);
    } else {
        if (descriptor >= 0)
            ::close(descriptor);
        const std::string ownName = name + "-" + std::to_string(::geteuid());
        folder = shared + "-" + std::to_string(::geteuid());
        descriptor = openOrMake(parent, ownName, 0700, status, found, error);
        problem = ownFolderProblem(descriptor, status, found, error);
        if (problem.empty())
            TSUseTemporaryDirectory(folder.c_str());
    }
    if (descriptor >= 0)
        ::close(descriptor);
    ::close(parent);
    if (!problem.empty()) {
        TSUseTemporaryDirectory(TSString());
        refusal = {folder, problem};
        return false;
    }
    return true;
}

// Drawn folders that makers of the sync folder left when they died.
void removeLeftoverFolders() {
    const auto [parentPath, name] = splitFolderPath(TSSharedTemporaryDirectory().c_str());
    TSRemoveLeftoverFolders(parentPath, name);
}

void recordManagerBody() {
    try {
        TSSetCurrentThreadName("UnixThreads-RecordManagerThread");
        while (!stopRequested.load()) {
            removeLeftoverFolders();
            TSRemoveStaleSyncObjects();
            if (stopRequested.load())
                break;
            TSRecordManagerWaitMicroseconds(3600LL * 1000000);
        }
    } catch (...) {
        // The thread ends quietly, also when an embedder's allocator runs
        // dry (an exception leaving a thread would end the process); the
        // next process to start one cleans up.
    }
}

}  // namespace

bool TSUnixThreadModuleGlobals::recordManagerThreadStarted() const {
    std::lock_guard<std::mutex> guard(moduleMutex);
    return recordManagerStarted;
}

bool TSUnixThreadModuleGlobals::syncObjectDirectoryUsable() const {
    try {
        TSCheckSyncObjectDirectory();
    } catch (const TSException&) {
        return false;
    }
    return true;
}

bool TSSetUpSyncObjectDirectory() {
    TSFolderRefusal refusal;
    if (chooseDirectory(refusal))
        return true;
    // The directory is looked up again (the environment may have changed)
    // and tried once more. One set-up that fails says why in one line: the
    // last try's, as what it found is what stands there now.
    TSResetTemporaryDirectory();
    if (chooseDirectory(refusal))
        return true;
    reportRefusal(refusal);
    return false;
}

void TSCheckSyncObjectDirectory() {
    bool usable;
    {
        std::lock_guard<std::mutex> guard(setUpMutex);
        if (!setUpTried) {
            setUpResult = TSSetUpSyncObjectDirectory();
            setUpTried = true;
        }
        usable = setUpResult;
    }
    if (!usable)
        TS_THROW("Sync object directory not initialized.", 1, 0);
}

bool TSSyncObjectDirectoryIsSetUp() {
    std::lock_guard<std::mutex> guard(setUpMutex);
    return setUpTried && setUpResult;
}

void TSForgetSyncObjectDirectorySetUp() {
    std::lock_guard<std::mutex> guard(setUpMutex);
    setUpTried = false;
}

namespace {
bool directoryCheck() {
    return TSUnixThreadModuleGlobals().syncObjectDirectoryUsable();
}
}  // namespace

bool TSInitializeThreadModule() {
    TSSetSyncObjectDirectoryCheck(&directoryCheck);
    bool usable = TSSetUpSyncObjectDirectory();
    {
        std::lock_guard<std::mutex> guard(setUpMutex);
        if (!setUpTried) {
            setUpTried = true;
            setUpResult = usable;
        }
    }
    if (usable)
        TSStartRecordManagerThread();
    return usable;
}

void TSDeinitializeThreadModule() {
    // The record-manager thread ends first: a pass still running queues
    // removals with the name records' background thread, and one that
    // began after that thread's stop would even start a new manager (with a
    // record file name of its own) that nothing stops. The background thread
    // then carries out what is queued before it ends. The environment asks
    // the record-manager thread to end well before this, so its join
    // rarely waits.
    TSRequestRecordManagerStop();
    TSStopRecordManagerThread();
    TSSyncObjectNameRecordManager::stopBackgroundThread();
    stopRequested.store(false);
}

namespace {
// Under moduleMutex, with the thread started: sets the flag and wakes the
// thread from its sleep.
void askRecordManagerToStop() {
    stopRequested.store(true);
    pthread_mutex_lock(&wakeMutex);
    pthread_cond_broadcast(&wakeCondition);
    pthread_mutex_unlock(&wakeMutex);
}
}  // namespace

void TSRequestRecordManagerStop() {
    std::lock_guard<std::mutex> guard(moduleMutex);
    if (recordManagerStarted)
        askRecordManagerToStop();
}

void TSStartRecordManagerThread() {
    std::lock_guard<std::mutex> guard(moduleMutex);
    if (recordManagerStarted)
        return;
    makeWakeCondition();
    stopRequested.store(false);
    recordManagerThread = new TSThread([] { recordManagerBody(); });
    recordManagerStarted = true;
}

void TSStopRecordManagerThread() {
    std::lock_guard<std::mutex> guard(moduleMutex);
    if (!recordManagerStarted)
        return;
    askRecordManagerToStop();
    recordManagerThread->join();
    delete recordManagerThread;
    recordManagerThread = nullptr;
    recordManagerStarted = false;
}

bool TSRecordManagerStopRequested() { return stopRequested.load(); }

void TSRecordManagerWaitMicroseconds(std::int64_t microseconds) {
    makeWakeCondition();
    const timespec deadline = TSMonotonicDeadline(microseconds);
    pthread_mutex_lock(&wakeMutex);
    // The stop flag is read under the wake mutex, and the stopper broadcasts
    // under it, so a stop request never slips in between.
    while (!stopRequested.load()) {
        if (pthread_cond_timedwait(&wakeCondition, &wakeMutex, &deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&wakeMutex);
}

TSString TSSyncObjectPath(const TSString& name) { return TSTemporaryDirectory() + "/" + name; }

TSString TSPosixObjectName(const TSString& name) { return "/" + name; }

bool TSTemporaryDirectoryHasEntry(const TSString& name) {
    TSFileManager files;
    for (const TSString& entry : files.entriesOfDirectoryAtPath(TSTemporaryDirectory()))
        if (entry == name)
            return true;
    return false;
}

void TSRemoveStaleSyncObjects() {
    TSSmartPointer<TSSyncObjectNameRecordManager> manager = TSSyncObjectNameRecordManager::sharedManager();
    if (manager.isEmpty())
        TS_THROW("No sync object name record manager", 1, 0);
    // Taken before the records are read: a request carried out meanwhile has
    // taken its record out of the file first.
    const TSSyncObjectNameRecordList givenUp = manager->queuedRemovals();
    TSSyncObjectNameRecordList records = manager->readAllRecords();
    // A lock file or FIFO that a live process also holds (both ends of a
    // link name the same objects) stays: removing it would split the lock
    // or lose the FIFO for the processes still using it. Its record stays
    // too, in the dead process's file: the live holder may only have opened
    // it and then never removes it, so the sweep after that holder has gone
    // is what removes it.
    // This process's own records whose removal is queued name objects it has
    // already given up (a link closed just before this sweep): they hold
    // nothing.
    TSSet<std::pair<TSString, std::int32_t>> stillHeld;
    TSList<const TSSyncObjectNameRecord*> dead;
    for (const TSSyncObjectNameRecord& record : records) {
        if (!TSProcessExists(record.processId))
            dead.push_back(&record);
        else if (std::find(givenUp.begin(), givenUp.end(), record) == givenUp.end())
            stillHeld.emplace(record.objectName, record.objectType);
    }
    // Record files that could not be rewritten this time (another process
    // sweeping the same file removed it meanwhile): their records stay for
    // the next sweep.
    TSSet<TSString> unfinished;
    for (const TSSyncObjectNameRecord* stale : dead) {
        const TSSyncObjectNameRecord& record = *stale;
        if (stillHeld.count({record.objectName, record.objectType}) != 0 ||
            unfinished.count(record.recordFilePath) != 0)
            continue;
        // A name that would reach outside the folder came from a broken or
        // planted file: nothing is removed for it, and its record goes.
        if (TSIsSafeSyncObjectName(record.objectName)) {
            switch (record.objectType) {
                case TSSyncObjectSemaphoreMutex:
                case TSSyncObjectSemaphoreCondition:
                    // Never another user's semaphore, should one have
                    // taken the name since.
                    (void)TSRemoveOwnPosixSemaphore(TSPosixObjectName(record.objectName).c_str(), ::geteuid());
                    break;
                case TSSyncObjectFileMutex:
                case TSSyncObjectFifoCondition:
                    // Never another user's object, should one have taken
                    // the name since.
                    (void)TSRemoveOwnSyncObject(manager->directory() + "/" + record.objectName, ::geteuid());
                    break;
                default:
                    break;
            }
            manager->queueRemoval(record.objectName, record.objectType);
        }
        // Only once its object has gone: a sweep that ends in between leaves
        // the record for the next one. The file goes with its last record.
        try {
            manager->removeRecord(record);
        } catch (const TSException&) {
            unfinished.insert(record.recordFilePath);
        }
    }
    manager->signalBackgroundThread();
}
