// Control of a link's log and the name of its log file.
//
// The log functions run one at a time in the process (starting a log makes
// side links in the environment and a thread); each changes the link's log
// pointer under the link's lock and stops a log outside it. A log that
// cannot start, or a file that cannot be opened, leaves the link as it was
// and gives 0.
#include <cstring>
#include <mutex>
#include <string>

#include <new>

#include "TSEnvironment.h"
#include "TSFileManager.h"
#include "TSLink.h"
#include "TSLinkErrors.h"
#include "TSLinkLogMirror.h"
#include "TSSystemEnvironment.h"
#include "tessaron.h"

namespace {

std::mutex& controlLock() {
    static std::mutex lock;
    return lock;
}

// A log starts on a connected link only, and never on one being closed: its
// thread would read the link after the close has freed it.
bool refused(TSLINK link) {
    return link == nullptr || link->errorNumber() == kTSErrorDeferred || link->closingRefuses();
}

TSSmartPointer<TSLinkLog> logOf(TSLINK link) {
    TSLinkLock hold(link);
    return link->log;
}

void setLog(TSLINK link, const TSSmartPointer<TSLinkLog>& log) {
    TSLinkLock hold(link);
    link->log = log;
}

// Gives the link a started log; false (and the link as it was) when none can
// be started. `started` tells whether this call started it.
bool ensureStarted(TSLINK link, TSSmartPointer<TSLinkLog>& log, bool& started) {
    started = false;
    log = logOf(link);
    bool made = false;
    if (log.get() == nullptr) {
        try {
            log = TSLinkLog::create();
        } catch (...) {
            return false;
        }
        made = true;
    }
    if (log->readyToLog.load(std::memory_order_acquire)) {
        if (made)
            setLog(link, log);
        return true;
    }
    bool wasThreadSafe = link->threadSafe.load(std::memory_order_acquire) != 0;
    try {
        log->logWithLink(TSLinkEnvironment(link), link);
    } catch (...) {
        if (!wasThreadSafe)
            TSMakeLinkNotThreadSafe(link);
        return false;
    }
    log->addedLinkLock = !wasThreadSafe || log->addedLinkLock;
    setLog(link, log);
    link->logMirror.store(1, std::memory_order_release);
    started = true;
    return true;
}

// Stops a log this call started, when what it was started for failed.
void undoStart(TSLINK link, TSSmartPointer<TSLinkLog>& log) {
    link->logMirror.store(0, std::memory_order_release);
    log->stopLogging();
    if (log->addedLinkLock)
        TSMakeLinkNotThreadSafe(link);
    log->addedLinkLock = false;
}

}  // namespace

TSLINK ts_log_mirror_link(TSLINK link, TSSmartPointer<TSLinkLog>& held) {
    {
        TSLinkLock hold(link);
        held = link->log;
    }
    TSLinkLog* log = held.get();
    if (log == nullptr || !log->enabled.load(std::memory_order_acquire) || !log->isLoggingActive())
        return nullptr;
    return log->getWriteLinkLocal();
}

// Stops a link's log before the link closes.
void ts_stop_link_log_for_close(TSLINK link) {
    if (link != nullptr && link->log.get() != nullptr)
        TSStopLinkLog(link);
}

extern "C" {

int TSAddLinkLogFile(TSLINK link, const char* fileName) {
    if (refused(link) || fileName == nullptr)
        return 0;
    std::lock_guard<std::mutex> serial(controlLock());
    TSSmartPointer<TSLinkLog> log;
    bool started = false;
    if (!ensureStarted(link, log, started))
        return 0;
    bool open = false;
    try {
        open = log->addLogFile(fileName);
    } catch (...) {
        open = false;
    }
    if (!open) {
        log->removeLogFile(fileName);
        if (started)
            undoStart(link, log);
        return 0;
    }
    return 1;
}

int TSResumeLinkLog(TSLINK link) {
    if (refused(link))
        return 0;
    std::lock_guard<std::mutex> serial(controlLock());
    TSSmartPointer<TSLinkLog> log;
    bool started = false;
    if (!ensureStarted(link, log, started))
        return 0;
    log->enabled.store(true, std::memory_order_release);
    log->getExprLog()->writeEnabled.store(true, std::memory_order_release);
    return 1;
}

int TSPauseLinkLog(TSLINK link) {
    if (refused(link))
        return 0;
    std::lock_guard<std::mutex> serial(controlLock());
    TSSmartPointer<TSLinkLog> log = logOf(link);
    if (log.get() != nullptr && log->readyToLog.load(std::memory_order_acquire) &&
        log->enabled.load(std::memory_order_acquire)) {
        log->enabled.store(false, std::memory_order_release);
        log->getExprLog()->writeEnabled.store(false, std::memory_order_release);
    }
    return 1;
}

int TSRemoveLinkLogFile(TSLINK link, const char* fileName) {
    if (refused(link))
        return 0;
    std::lock_guard<std::mutex> serial(controlLock());
    TSSmartPointer<TSLinkLog> log = logOf(link);
    if (log.get() != nullptr)
        log->removeLogFile(fileName);
    return 1;
}

int TSStopLinkLog(TSLINK link) {
    if (refused(link))
        return 0;
    std::lock_guard<std::mutex> serial(controlLock());
    TSSmartPointer<TSLinkLog> log = logOf(link);
    if (log.get() == nullptr)
        return 1;
    link->logMirror.store(0, std::memory_order_release);
    log->stopLogging();
    bool removeLock = log->addedLinkLock;
    TSSmartPointer<TSLinkLog> idle;
    try {
        idle = TSLinkLog::create();
    } catch (...) {
        // Without memory for an idle log the link keeps none.
    }
    setLog(link, idle);
    // The old log goes with this last reference, closing its side links.
    log.release();
    if (removeLock)
        TSMakeLinkNotThreadSafe(link);
    return 1;
}

void TSSetLinkLogRole(TSLINK link, unsigned int role) {
    if (link == nullptr)
        return;
    TSLinkLock hold(link);
    link->logRole = role;
}

int TSLogFileNameForLink(TSLINK link, char** name) {
    if (link == nullptr || name == nullptr)
        return 0;
    char* lowLevel = nullptr;
    if (TSGetLowLevelLinkName(link, &lowLevel) == 0)
        return 0;
    std::string path;
    try {
        TSString folder = TSSystemEnvironment().valueForName("TMPDIR");
        path.assign(folder.empty() ? "/tmp" : folder.c_str());
        std::string separator = TSPathSeparator().c_str();
        if (path.compare(path.size() - separator.size(), separator.size(), separator) != 0)
            path += separator;
        // A low-level name is the peer's to choose: a "/" in it must not
        // lead the file into another folder.
        std::string lowName(lowLevel);
        for (char& c : lowName)
            if (c == '/')
                c = '_';
        path += "ts";
        path += lowName;
        if (link->logRole == 0)
            path += "-listener";
        else if (link->logRole == 1)
            path += "-connector";
        path += ".log";
    } catch (...) {
        TSDisposeLowLevelLinkName(link, lowLevel);
        return 0;
    }
    TSDisposeLowLevelLinkName(link, lowLevel);
    char* copy = static_cast<char*>(TSHookMalloc(path.size() + 1));
    if (copy == nullptr)
        return 0;
    std::memcpy(copy, path.c_str(), path.size() + 1);
    *name = copy;
    return 1;
}

void TSReleaseLogFileName(TSLINK link, char* name) {
    (void)link;
    TSHookFree(name);
}

int TSGetLinksInEnvironment(TSENV environment, TSLINK** links, long* count) {
    if (links == nullptr || count == nullptr)
        return 0;
    *links = nullptr;
    *count = 0;
    if (environment == nullptr || environment->linkSet == nullptr)
        return 1;
    std::lock_guard<std::mutex> hold(environment->linkSet->setLock);
    const auto& open = environment->linkSet->openLinks;
    if (open.empty())
        return 1;
    TSLINK* list = new (std::nothrow) TSLINK[open.size()];
    if (list == nullptr)
        return 0;
    long n = 0;
    for (const auto& entry : open)
        list[n++] = entry.second;
    *links = list;
    *count = n;
    return 1;
}

void TSReleaseLinksInEnvironment(TSENV, TSLINK* links) { delete[] links; }

}  // extern "C"
