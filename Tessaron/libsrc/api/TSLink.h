#pragma once
// TSLink: the record behind every link handle, and TSLink_globals, the link
// set of an environment in which links are registered.
//
// The record is always made and freed through the environment's allocator
// pair, never with plain new. Clones share the stream, the writer, the lock,
// the dictionaries and the pool of their source.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "TSAllocatorPair.h"
#include "TSBlockCache.h"
#include "TSMemoryPool.h"
#include "TSMutexHandle.h"
#include "TSObject.h"
#include "TSProcessInfo.h"
#include "TSSmartPointer.h"
#include "TSStdAllocator.h"
#include "TSStreamCursor.h"
#include "TSTokenReader.h"
#include "TSStringDictionary.h"
#include "TSDeviceInstance.h"
#include "TSLinkLog.h"
#include "TSLinkErrors.h"
#include "tessaron.h"

struct TSLink_globals;
class device_kebab;
struct TSTokenWriter;
struct TSFeatureRecord;


struct TSLinkAttributes {
    std::int64_t serial = 0;
    char* name = nullptr;
    void* userData = nullptr;
    TSUserDataRelease userDataRelease = nullptr;
};

class TSLink : public TSObject {
public:
    TSLink() = default;
    ~TSLink() override;
    TSLink(const TSLink&) = delete;
    TSLink& operator=(const TSLink&) = delete;

    TSTokenReader reader{};
    TSTokenWriter* writer = nullptr;
    device_kebab* stream = nullptr;
    TSStreamCursor cursor{};
    TSLinkAttributes* attributes = nullptr;
    TSLink_globals* linkSet = nullptr;
    // Read by the error gate without the lock (as the frame allows), so the
    // number is an atomic: a racing reader sees an old or a new number, never
    // a torn one.
    std::atomic<std::int32_t> error{0};
    // Set when the close begins, with the error the link held then. The
    // close sets `error` to 999 before it lets the device go, so that no call
    // can read or write a connection being taken apart; the user's code that
    // runs during the close (the yield function, the user-data release
    // function) is told the error held before it when it asks.
    // Once a call has been refused on the closing link, that refusal is the
    // error TSGetErrorCode gives: the call answered 0, and the error it asks
    // for must say why.
    std::atomic<std::uint8_t> closing{0};
    std::atomic<std::int32_t> errorBeforeClose{0};
    mutable std::atomic<std::uint8_t> callRefusedWhileClosing{0};
    TSString peerEnvironmentId;
    std::int32_t open = 0;
    // The process whose connection this is. A child forked from it holds
    // copies of the connection's descriptors and mappings, not a connection
    // of its own: its close must neither speak to the peer nor take down
    // what the parent still uses (see TSCloseLink).
    pid_t openedBy = TSCurrentProcessId();
    bool inForkedChild() const { return openedBy != TSCurrentProcessId(); }
    TSSmartPointer<TSMemoryPool> pool;
    // Large texts and arrays handed to callers come from here and go back
    // here when disposed of, so that the next one is written into warm memory.
    TSBlockCache blockCache;
    void* symbolReplacement = nullptr;
    TSSmartPointer<TSStringDictionary> symbolDictionary;
    std::uint8_t hasSymbolDictionary = 0;
    TSSmartPointer<TSStringDictionary> stringDictionary;
    std::uint8_t hasStringDictionary = 0;
    std::uint8_t peerSupportsSixDigitUnicode = 1;
    TSSmartPointer<TSMutexHandle> lock;
    std::atomic<std::uint8_t> threadSafe{0};
    void* serviceReference = nullptr;
    std::uint32_t logRole = 0;
    // The link's log (empty until one is asked for), changed under the link's
    // lock; logMirror is set while a started log may want the link's puts.
    TSSmartPointer<TSLinkLog> log;
    std::atomic<std::uint8_t> logMirror{0};

    // The error gate's read: every call that may be refused asks it (or
    // closingRefuses) first, so a call that finds the link closing here is
    // one the close refuses.
    int errorNumber() const {
        const int number = error.load(std::memory_order_relaxed);
        if (number == kTSErrorClosed)
            (void)closingRefuses();
        return number;
    }
    // Whether the link is being closed, for the calls that a close alone
    // refuses; noted as a refusal when it is.
    bool closingRefuses() const {
        if (closing.load(std::memory_order_acquire) == 0)
            return false;
        callRefusedWhileClosing.store(1, std::memory_order_relaxed);
        return true;
    }
    // The number TSGetErrorCode gives: during the close, the error held
    // before it, until a call has been refused.
    int reportedError() const {
        if (closing.load(std::memory_order_acquire) == 0 || callRefusedWhileClosing.load(std::memory_order_relaxed) != 0)
            return error.load(std::memory_order_relaxed);
        return errorBeforeClose.load(std::memory_order_relaxed);
    }
    void setError(int number) { error.store(number, std::memory_order_relaxed); }
};

// The link set of one environment.
struct TSLink_globals : public TSObject {
    TSLink_globals() = default;
    ~TSLink_globals() override = default;

    ts_environment* environment = nullptr;
    // Guards lastSerial and openLinks: a link server's thread makes links in
    // the environment while the application opens and closes its own.
    std::mutex setLock;
    std::int64_t lastSerial = 0;
    std::map<std::int64_t, TSLINK> openLinks;
    TSStreamAllocator* streamAllocator = nullptr;
    TSAllocatorPair pair;

    // A set made with both functions (null when one is missing or memory runs
    // out); destroy frees what create made, null-safe.
    [[nodiscard]] static TSLink_globals* create(ts_environment* environment, TSMallocFunction allocate,
                                                TSFreeFunction release);
    static void destroy(TSLink_globals* set);
};

// Makes a link on a device instance (an empty one for a loopback link),
// still deferred (error 10); null with the error in *error.
TSLINK TSCreateLinkOnDeviceInstance(TSLink_globals* set, const TSSmartPointer<TSDeviceInstance>& device,
                                    int* error);
// Marks a new link as loopback and gives it the environment's next number.
void TSMarkLoopbackLink(TSLINK link);
// Completes a deferred link with the given features (no handshake): 1, or 0
// with the error kept in the link (1 lost, or still 10 when the peer is not
// there yet).
int TSCompleteConnectionWithFeatures(TSLINK link, const TSFeatureRecord* record);
// The same, giving the activation's own error number (0 on success).
int ts_activate_link(TSLINK link, const TSFeatureRecord* record);

// Null-safe accessors.
ts_environment* ts_link_set_environment(TSLink_globals* set);
TSLink_globals* ts_link_set_of(TSLINK link);

// Locks a thread-safe link for the scope; nothing for other links.
class TSLinkLock {
public:
    explicit TSLinkLock(TSLINK link) {
        if (link->threadSafe.load(std::memory_order_acquire) != 0) {
            held = link->lock;
            if (held.get() != nullptr)
                held->Lock();
        }
    }
    ~TSLinkLock() {
        if (held.get() != nullptr)
            held->Unlock();
    }
    TSLinkLock(const TSLinkLock&) = delete;
    TSLinkLock& operator=(const TSLinkLock&) = delete;

private:
    // A copy of the holder, so making the link not thread-safe while this
    // scope runs cannot free the lock it is about to give back.
    TSSmartPointer<TSMutexHandle> held;
};
