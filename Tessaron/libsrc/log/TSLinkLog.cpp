#include "TSLinkLog.h"

#include <chrono>
#include <cstring>

#include "TSException.h"
#include "TSLinkIO.h"
#include "TSLinkLogTap.h"

namespace {

const char kProtocol[] = "IntraProcess";

// Kinds as the getters report them.
constexpr int kString = '"';
constexpr int kSymbol = '#';
constexpr int kInteger = '+';
constexpr int kReal = '*';
constexpr int kFunction = 'F';
constexpr int kArray = 65;

TSString nameOf(TSLINK link) {
    const char* name = link != nullptr ? TSNameOfLink(link) : nullptr;
    return name != nullptr ? TSString(name) : TSString();
}

// Whether the link's device has bytes a read would take now. Asked from
// inside a read on that link: the device's own test neither waits nor takes
// the link's lock.
bool deviceHoldsBytes(TSLINK link) {
    device_kebab* stream = link != nullptr ? link->stream : nullptr;
    if (stream == nullptr || stream->device.isEmpty())
        return false;
    std::int64_t error = 0;
    return stream->device->HasDataQ(&error) && error == 0;
}

void closeAndClear(TSLINK& link) {
    if (link != nullptr)
        TSCloseLink(link);
    link = nullptr;
}

}  // namespace

TSLinkLog::TSLinkLog() : exprLog(TSExprLog::create()) {}

TSLinkLog::~TSLinkLog() {
    stopLogging();
    closeSideLinks();
    if (exprLog.get() != nullptr)
        exprLog->removeAllFiles();
}

TSSmartPointer<TSLinkLog> TSLinkLog::create() { return TSSmartPointer<TSLinkLog>(new TSLinkLog, true); }

TSString TSLinkLog::shortenName(const TSString& text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t half = limit / 2;
    return text.substr(0, half) + "<<" + std::to_string(text.size() - limit).c_str() + ">>" +
           text.substr(text.size() - half);
}

void TSLinkLog::closeSideLinks() {
    // No read of the logged link may copy into links that are going.
    ts_log_tap_detach(readLink, tap.exchange(nullptr));
    closeAndClear(readViewThread);
    closeAndClear(readViewLocal);
    closeAndClear(controlLink);
    closeAndClear(writeLinkThread);
    closeAndClear(writeLinkLocal);
    readLink = nullptr;
}

bool TSLinkLog::stopping() const {
    return stopRequested.load(std::memory_order_acquire) ||
           (logThreadSync != nullptr && logThreadSync->shouldShutdown());
}

void TSLinkLog::logWithLink(TSENV environment, TSLINK link) {
    if (environment == nullptr || link == nullptr)
        TS_THROW("Environment and/or link object is NULL", 3, 0);
    // A log whose thread ended by itself starts afresh: its thread is joined
    // and the side links of the earlier start go before new ones are made.
    stopLogging();
    closeSideLinks();
    stopRequested.store(false, std::memory_order_release);
    draining.store(false, std::memory_order_release);
    exprLog->unlimitLockWaits();
    theEnv = environment;
    // Before the clone, so that the read link shares the link's lock.
    TSMakeLinkThreadSafe(link);

    char* lowLevel = nullptr;
    if (TSGetLowLevelLinkName(link, &lowLevel) == 0 || lowLevel == nullptr)
        TS_THROW("Unable to get low level link name", 1, 0);
    TSString name(lowLevel);
    TSDisposeLowLevelLinkName(link, lowLevel);

    if (name.size() > nameLimit) {
        shortName = shortenName(name, nameLimit);
        exprLog->setName(shortName);
    } else {
        exprLog->setName(name);
    }

    int error = 0;
    // The logged link itself, not a second handle on it: closing a handle
    // that shares the link's input buffer disturbed the application's later
    // reads. The log is always stopped before the link closes.
    readLink = link;
    TSString create = TSString("-linkcreate -linkprotocol ") + kProtocol + " -linkoptions TSDontInteract";
    writeLinkLocal = TSOpenLinkFromString(environment, create.c_str(), &error);
    if (writeLinkLocal == nullptr) {
        closeSideLinks();
        TS_THROW("Unable to create listening write link", 1, 0);
    }
    TSMakeLinkThreadSafe(writeLinkLocal);
    const char* localName = TSGetLinkName(writeLinkLocal);
    TSString connect = TSString("-linkconnect -linkname ") + (localName != nullptr ? localName : "") +
                       " -linkProtocol " + kProtocol + " -linkoptions TSDontInteract";
    writeLinkThread = TSOpenLinkFromString(environment, connect.c_str(), &error);
    if (writeLinkThread == nullptr) {
        closeSideLinks();
        TS_THROW("Unable to create connecting write link", 1, 0);
    }
    TSMakeLinkThreadSafe(writeLinkThread);
    readViewLocal = TSOpenLinkFromString(environment, create.c_str(), &error);
    if (readViewLocal == nullptr) {
        closeSideLinks();
        TS_THROW("Unable to create listening read link", 1, 0);
    }
    TSMakeLinkThreadSafe(readViewLocal);
    const char* viewName = TSGetLinkName(readViewLocal);
    TSString viewConnect = TSString("-linkconnect -linkname ") + (viewName != nullptr ? viewName : "") +
                           " -linkProtocol " + kProtocol + " -linkoptions TSDontInteract";
    readViewThread = TSOpenLinkFromString(environment, viewConnect.c_str(), &error);
    if (readViewThread == nullptr) {
        closeSideLinks();
        TS_THROW("Unable to create connecting read link", 1, 0);
    }
    TSMakeLinkThreadSafe(readViewThread);
    controlLink = TSOpenLoopbackLink(environment, &error);
    if (controlLink == nullptr) {
        closeSideLinks();
        TS_THROW("Unable to create control link", 1, 0);
    }
    TSSetLinkName(controlLink, (name + "-ControlLink").c_str());
    // Written from the application's threads (a stop, the end of the logged
    // connection) while the log thread waits on it.
    TSMakeLinkThreadSafe(controlLink);
    // Its messages name the logged link.
    TSSetLinkName(readViewThread, name.c_str());

    try {
        logThreadSync = new TSThreadSync;
        selectThreadBody(&TSThreadableObject::runThread);
        logThreadSync->startThread(this);
    } catch (...) {
        delete logThreadSync;
        logThreadSync = nullptr;
        closeSideLinks();
        throw;
    }
    if (TSCompleteConnectionForIO(writeLinkLocal) != 1 || TSCompleteConnectionForIO(readViewLocal) != 1) {
        // The thread uses the side links: it ends and is joined before they close.
        stopLogging();
        closeSideLinks();
        TS_THROW("Unable to connect log write links", 1, 0);
    }
    TSLinkLogTap* attached = ts_log_tap_attach(link, readViewLocal, readViewThread, controlLink);
    if (attached == nullptr) {
        stopLogging();
        closeSideLinks();
        TS_THROW("Unable to connect log read links", 1, 0);
    }
    tap.store(attached, std::memory_order_release);
    readyToLog.store(true, std::memory_order_release);
    enabled.store(true, std::memory_order_release);
}

void TSLinkLog::stopLogging() {
    if (logThreadSync != nullptr) {
        // Everything put or read on the link before this call is already in
        // the side links (a put is repeated and flushed there first, a read
        // copied there as it comes off the device): the thread logs it all,
        // waits for nothing more, and ends. Only a file whose lock another
        // holder keeps can hold it up, and only until the limit.
        exprLog->limitLockWaits(std::chrono::steady_clock::now() + stopLockWaitLimit);
        draining.store(true, std::memory_order_release);
        if (controlLink != nullptr) {
            TSPutSymbolEscaped(controlLink, "Quit");
            TSFlushOutput(controlLink);
        }
        delete logThreadSync;  // sets the stop flag, signals and joins
        logThreadSync = nullptr;
    }
    stopRequested.store(true, std::memory_order_release);
    // The thread is gone: the application's reads stop copying.
    ts_log_tap_detach(readLink, tap.exchange(nullptr));
    readyToLog.store(false, std::memory_order_release);
    enabled.store(false, std::memory_order_release);
}

bool TSLinkLog::addLogFile(const char* fileName) { return fileName != nullptr && exprLog->addFile(fileName); }
bool TSLinkLog::addLogFile(const TSString& fileName) { return exprLog->addFile(fileName); }
void TSLinkLog::removeLogFile(const char* fileName) {
    if (fileName != nullptr)
        exprLog->removeFile(fileName);
}
void TSLinkLog::removeLogFile(const TSString& fileName) { exprLog->removeFile(fileName); }

int TSLinkLog::runThread() {
    // The middle-shortened form can itself be longer than the limit, and a
    // name the system refuses leaves the thread unnamed: cut the ends so that
    // the marker and both ends fit, the marker counting what was left out.
    TSString threadName = nameOf(readViewThread) + "-LogThread";
    if (threadName.size() > threadNameLimit) {
        std::size_t omitted = threadName.size() - threadNameLimit;
        TSString marker;
        std::size_t keep = 0;
        for (int pass = 0; pass < 3; ++pass) {
            marker = TSString("<<") + std::to_string(omitted).c_str() + ">>";
            keep = marker.size() < threadNameLimit ? threadNameLimit - marker.size() : 0;
            omitted = threadName.size() - keep;
        }
        std::size_t head = (keep + 1) / 2;
        threadName = threadName.substr(0, head) + marker + threadName.substr(threadName.size() - (keep - head));
    }
    TSSetCurrentThreadName(threadName);
    if (TSCompleteConnectionForIO(writeLinkThread) != 1 || TSCompleteConnectionForIO(readViewThread) != 1)
        return 0;
    // A wait inside an expression (a peer or writer that stalls mid-token)
    // backs out when logging stops.
    for (TSLINK side : {writeLinkThread, readViewThread}) {
        TSSetUserData(side, this, nullptr);
        TSSetDeviceYieldFunction(side, &TSLinkLog::viewYield);
    }
    int endCode = 0;
    while (!stopping() && !draining.load(std::memory_order_acquire)) {
        // Writes come first when both sides are ready: what this process put
        // usually went out before the answer came in.
        TSLINK links[3] = {writeLinkThread, readViewThread, controlLink};
        int ready = TSPollLinks(theEnv, links, 3, -1, -1);
        if (ready == -2)
            continue;
        if (ready == 2) {
            if (stopping() || draining.load(std::memory_order_acquire))
                break;
            if ((endCode = ts_log_tap_end_code(tap.load(std::memory_order_acquire))) != 0)
                break;
            continue;
        }
        if (ready == 0) {
            if (!logToken(0, writeLinkThread))
                break;
        } else if (ready == 1) {
            if (!logToken(1, readViewThread))
                break;
        } else {
            break;
        }
    }
    if (endCode != 0) {
        logConnectionEnd(endCode);
    } else if (draining.load(std::memory_order_acquire)) {
        // Asked to finish: a stop logs what came before it.
        logPending();
    }
    readyToLog.store(false, std::memory_order_release);
    // Nobody reads the view any more: the application's reads stop feeding it.
    ts_log_tap_close(tap.load(std::memory_order_acquire));
    return 0;
}

int TSLinkLog::viewYield(void* cookie, TSYieldRecord*) {
    auto link = static_cast<TSLINK>(cookie);
    auto* log = static_cast<TSLinkLog*>(TSGetUserData(link, nullptr));
    if (log == nullptr || !log->stoppingOrDrained())
        return 0;
    // What has arrived is logged even when a stop is asked meanwhile: a read
    // that finds bytes waiting asks here too, now and then, and goes on.
    // Only a read left waiting for bytes that cannot come backs out.
    return deviceHoldsBytes(link) ? 0 : 1;
}

void TSLinkLog::logConnectionEnd(int code) {
    // Everything the application read before the end is in the view (the
    // tap copies before it reports the end); a trailing partial expression
    // gives up instead of waiting for bytes that cannot come.
    draining.store(true, std::memory_order_release);
    logPending();
    TSString name = nameOf(readViewThread);
    if (code == 11)
        exprLog->writeMessage(1, "The other side of " + name + " closed the link");
    else
        exprLog->writeMessage(1, "The other side of " + name + " unexpectedly died");
}

void TSLinkLog::logPending() {
    while (TSHasPendingInput(writeLinkThread) > 0 && logToken(0, writeLinkThread)) {
    }
    while (TSHasPendingInput(readViewThread) > 0 && logToken(1, readViewThread)) {
    }
}

bool TSLinkLog::awaitToken(TSLINK link) {
    for (;;) {
        // What has arrived is logged even when a stop is asked for meanwhile.
        if (TSHasPendingInput(link) != 0)
            return true;
        if (stoppingOrDrained())
            return false;
        // Nothing yet (a peer that stalls inside an expression): wait outside
        // the link's lock, so its users and a stop are not held up.
        TSLINK links[2] = {link, controlLink};
        TSPollLinks(theEnv, links, 2, 0, 200000);
    }
}

bool TSLinkLog::logToken(int direction, TSLINK link) {
    if (!awaitToken(link))
        return false;
    int kind = TSPeekTokenKind(link);
    switch (kind) {
    case kString: {
        const unsigned char* text = nullptr;
        int bytes = 0, characters = 0;
        if (TSGetStringUTF8(link, &text, &bytes, &characters) == 1) {
            exprLog->logStringUTF8(direction, text, bytes);
            TSDisposeStringUTF8(link, text);
        }
        break;
    }
    case kSymbol: {
        const unsigned char* text = nullptr;
        int bytes = 0, characters = 0;
        if (TSGetSymbolUTF8(link, &text, &bytes, &characters) == 1) {
            exprLog->logSymbolUTF8(direction, text, bytes);
            TSDisposeSymbolUTF8(link, text);
        }
        break;
    }
    case kReal:
    case kInteger: {
        int raw = TSPeekRawTokenKind(link);
        if (kind == kReal && raw == 244) {
            float value = 0;
            if (TSGetReal32(link, &value) == 1)
                exprLog->logReal(direction, double(value));
            else
                exprLog->writeMessage(direction, "TSGetReal32 error");
        } else if (kind == kReal && raw == 246) {
            double value = 0;
            if (TSGetReal64(link, &value) == 1)
                exprLog->logReal(direction, value);
        } else if (kind == kReal && raw == 248) {
            TSReal128 value = 0;
            if (TSGetReal128(link, &value) == 1)
                exprLog->logReal128(direction, static_cast<long double>(value));
        } else if (kind == kInteger && raw == 230) {
            int64_t value = 0;
            if (TSGetInt64(link, &value) == 1)
                exprLog->logInteger64(direction, value);
        } else if (kind == kInteger && (raw == 226 || raw == 228)) {
            int64_t value = 0;
            if (TSGetLong(link, &value) == 1)
                exprLog->logInteger(direction, value);
        } else {
            const unsigned char* text = nullptr;
            int count = 0;
            if (TSGetAtomTextBytes(link, &text, &count, 0) == 1) {
                exprLog->logNumberText(direction, text, count);
                TSDisposeStringBytes(link, text);
            }
        }
        break;
    }
    case kFunction: {
        if (TSPeekRawTokenKind(link) == kArray) {
            if (!logArray(direction, link))
                return false;
            break;
        }
        TSLinkMark* mark = TSPlaceMark(link);
        const char* head = nullptr;
        int count = 0;
        if (TSGetFunctionHead(link, &head, &count) == 1) {
            if (mark != nullptr)
                TSDisposeMark(link, mark);
            exprLog->logFunction(direction, head, static_cast<std::int64_t>(std::strlen(head)), count);
            TSDisposeSymbolEscaped(link, head);
            for (int i = 0; i < count; ++i)
                if (!logToken(direction, link))
                    return false;
        } else {
            TSRecoverFromError(link);
            if (mark != nullptr) {
                TSRewindToMark(link, mark, 0);
                TSDisposeMark(link, mark);
            }
            count = 0;
            TSGetArgumentCount(link, &count);
            exprLog->pushCompoundHead(direction, count);
            for (int i = 0; i <= count; ++i)
                if (!logToken(direction, link))
                    return false;
        }
        break;
    }
    default:
        // A kind this log cannot read: skip it, or the wait would find the
        // same unread data again at once, for ever. The peek left its token
        // open; only that token is finished here (these kinds are single
        // tokens). Skipping an expression would finish it and pass over the
        // next expression too, which would then be missing from the log.
        if (TSGetErrorCode(link) == 0) {
            exprLog->writeMessage(direction, TSString("Skipped data of kind ") + std::to_string(kind).c_str());
            ts_reader_frame(link, [&] { return TSTokenReader::skipToken(TS_READER(link)); });
        }
        break;
    }
    int error = TSGetErrorCode(link);
    if (error == 0)
        return true;
    // A wait that backed out because logging stops is no link error.
    if (stoppingOrDrained())
        return false;
    TSString name = nameOf(link);
    if (error == 11)
        exprLog->writeMessage(direction, "The other side of " + name + " closed the link");
    else if (error == 1)
        exprLog->writeMessage(direction, "The other side of " + name + " unexpectedly died");
    else
        exprLog->writeMessage(direction, TSString("Link Error: ") + std::to_string(error).c_str());
    return false;
}

namespace {

template <class Element, class Get, class Dispose>
void logArrayOf(TSExprLog& log, int direction, TSLINK link, Get get, Dispose dispose) {
    Element* data = nullptr;
    int* dims = nullptr;
    char** heads = nullptr;
    int depth = 0;
    if (get(link, &data, &dims, &heads, &depth) == 1) {
        log.logArray<Element, int>(direction, data, dims, const_cast<const char**>(heads), depth);
        dispose(link, data, dims, heads, depth);
    }
}

}  // namespace

bool TSLinkLog::logArray(int direction, TSLINK link) {
    TSLinkMark* mark = TSPlaceMark(link);
    if (mark == nullptr)
        return false;
    // The shape goes nowhere: only the element kind is wanted here (the
    // measure insists on a place for the kind it reports).
    TSArrayCursor* cursor = nullptr;
    int measuredKind = 0;
    if (TSMeasureArray(link, nullptr, &cursor, nullptr, &measuredKind) == 0) {
        TSDisposeMark(link, mark);
        return false;
    }
    TSReleaseArrayCursor(link, nullptr, cursor);
    int kind = TSPeekTokenKind(link);
    if (kind != kReal && kind != kInteger)
        exprLog->writeMessage(direction, TSString("data on link is of type ") + std::to_string(kind).c_str() +
                                             " expected either integer or real data.");
    int raw = TSPeekRawTokenKind(link);
    if (TSRewindToMark(link, mark, 0) == nullptr) {
        TSDisposeMark(link, mark);
        return false;
    }
    TSDisposeMark(link, mark);
    TSExprLog& log = *exprLog;
    switch (raw) {
    case 161: logArrayOf<signed char>(log, direction, link, TSGetArrayOfInt8, TSDisposeArrayOfInt8); break;
    case 226: logArrayOf<short>(log, direction, link, TSGetArrayOfInt16, TSDisposeArrayOfInt16); break;
    case 228: logArrayOf<int>(log, direction, link, TSGetArrayOfInt32, TSDisposeArrayOfInt32); break;
    case 230: logArrayOf<int64_t>(log, direction, link, TSGetArrayOfInt64, TSDisposeArrayOfInt64); break;
    case 244: logArrayOf<float>(log, direction, link, TSGetArrayOfReal32, TSDisposeArrayOfReal32); break;
    case 246: logArrayOf<double>(log, direction, link, TSGetArrayOfReal64, TSDisposeArrayOfReal64); break;
    case 248: {
        TSReal128* data = nullptr;
        int* dims = nullptr;
        char** heads = nullptr;
        int depth = 0;
        if (TSGetArrayOfReal128(link, &data, &dims, &heads, &depth) == 1) {
            long count = 1;
            for (int i = 0; i < depth; ++i)
                count *= dims[i];
            std::vector<long double> wide(data, data + count);
            log.logArray<long double, int>(direction, wide.data(), dims, const_cast<const char**>(heads), depth);
            TSDisposeArrayOfReal128(link, data, dims, heads, depth);
        }
        break;
    }
    default:
        // Not an element kind the log can read: skip the array, or the wait
        // would find it again at once. The rewind left the array's opening
        // token open, so the array is skipped from there: skipping an
        // expression would finish that token alone and then meet the shape.
        ts_reader_frame(link, [&] {
            if (TSTokenReader::skipArray(TS_READER(link)))
                return 0;
            int error = TSTokenReader::getError(&link->reader);
            return error != 0 ? error : int(kTSErrorInconsistentData);
        });
        break;
    }
    return true;
}

std::ostream& TSLinkLog::Dump(std::ostream& out) const {
    out << "<TSLinkLog><logThreadSync>" << static_cast<const void*>(logThreadSync) << "</logThreadSync><theEnv>"
        << static_cast<const void*>(theEnv) << "</theEnv>";
    out << "<readLink>" << nameOf(readLink) << "</readLink>";
    out << "<writeLinkLocal>" << nameOf(writeLinkLocal) << "</writeLinkLocal>";
    out << "<writeLinkThread>" << nameOf(writeLinkThread) << "</writeLinkThread>";
    out << "<controlLink>" << nameOf(controlLink) << "</controlLink>";
    out << "<exprLog>";
    exprLog.Dump(out);
    return out << "</exprLog><readyToLog>" << (readyToLog ? 1 : 0) << "</readyToLog><enabled>" << (enabled ? 1 : 0)
               << "</enabled></TSLinkLog>";
}

std::ostream& operator<<(std::ostream& out, const TSLinkLog& log) { return log.Dump(out); }
