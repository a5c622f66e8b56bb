#pragma once
// TSLinkLog: mirrors one link's traffic into an expression log. The link's
// puts are repeated on a local IntraProcess write link; what the link reads
// from its device is copied, byte for byte, onto a second local pair (the
// read view) without taking it from the application; a thread
// ("<name>-LogThread") waits on both and on a control link, reads each whole
// expression and writes its tokens to the expression log as "write" or
// "read" entries. A second handle on the link (the read link) is kept to
// reach the connection's stream and lock; it is never read.
//
// Example (what the link's log functions do):
//   TSSmartPointer<TSLinkLog> log = TSLinkLog::create();
//   log->logWithLink(environment, link);   // throws TSException on failure
//   log->addLogFile("/tmp/tsabc-listener.log");
//   ...
//   log->stopLogging();                    // joins the thread

#include <atomic>
#include <chrono>
#include <ostream>

#include "TSExprLog.h"
#include "TSSmartPointer.h"
#include "TSString.h"
#include "TSThread.h"
#include "TSThreadSync.h"
#include "tessaron.h"

struct TSLinkLogTap;

class TSLinkLog : public TSThreadableObject {
public:
    static constexpr std::size_t nameLimit = 10;
    // "TS-" goes in front of the thread's name, and the whole fits 15.
    static constexpr std::size_t threadNameLimit = 12;
    // How long a stop waits, at most, for log files whose lock another
    // holder keeps; files that are free get every entry regardless.
    static constexpr std::chrono::seconds stopLockWaitLimit{2};

    TSLinkLog();
    ~TSLinkLog() override;
    TSLinkLog(const TSLinkLog&) = delete;
    TSLinkLog& operator=(const TSLinkLog&) = delete;

    static TSSmartPointer<TSLinkLog> create();
    // "abcdefghijklmnop" with limit 10 gives "abcde<<6>>lmnop".
    static TSString shortenName(const TSString& text, std::size_t limit);

    void logWithLink(TSENV environment, TSLINK link);
    // Logs every expression put or read on the link before the call, then
    // ends the thread and joins it. Partial expressions are logged as far as
    // they came; a file whose lock stays taken by another holder for
    // stopLockWaitLimit misses what is left.
    void stopLogging();
    // Whether the file is open for writing (it stays in the log either way).
    bool addLogFile(const char* fileName);
    bool addLogFile(const TSString& fileName);
    void removeLogFile(const char* fileName);
    void removeLogFile(const TSString& fileName);
    TSLINK getWriteLinkLocal() const { return writeLinkLocal; }
    bool isLoggingActive() const { return readyToLog.load(std::memory_order_acquire) && exprLog->hasStreams(); }
    TSSmartPointer<TSExprLog> getExprLog() const { return exprLog; }

    int runThread() override;

    std::ostream& Dump(std::ostream& out) const;

    std::atomic<bool> readyToLog{false};
    std::atomic<bool> enabled{false};
    // Set by the link's log functions when starting this log is what made the
    // link thread-safe: stopping it takes away only a lock it added.
    bool addedLinkLock = false;

private:
    bool logToken(int direction, TSLINK link);
    bool logArray(int direction, TSLINK link);
    // Waits, without holding the link, until a token can be read; false when
    // logging stops first.
    bool awaitToken(TSLINK link);
    void closeSideLinks();
    bool stopping() const;
    bool stoppingOrDrained() const { return stopping() || draining.load(std::memory_order_acquire); }
    void logConnectionEnd(int code);
    // Logs the whole expressions waiting on the side links, waiting for no more.
    void logPending();
    static int viewYield(void* cookie, TSYieldRecord* record);

    TSThreadSync* logThreadSync = nullptr;
    TSENV theEnv = nullptr;
    TSString shortName;
    TSLINK readLink = nullptr;
    TSLINK writeLinkLocal = nullptr;
    TSLINK writeLinkThread = nullptr;
    TSLINK controlLink = nullptr;
    // The read view: readViewLocal is fed by the tap, readViewThread read by
    // the log thread.
    TSLINK readViewLocal = nullptr;
    TSLINK readViewThread = nullptr;
    std::atomic<TSLinkLogTap*> tap{nullptr};
    TSSmartPointer<TSExprLog> exprLog;
    std::atomic<bool> stopRequested{false};
    // Logging is finishing (a stop, or the logged connection ended): what the
    // side links hold is logged, without waiting for more.
    std::atomic<bool> draining{false};
};

std::ostream& operator<<(std::ostream& out, const TSLinkLog& log);
