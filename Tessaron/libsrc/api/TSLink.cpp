#include "TSLink.h"
#include "TSLinkLogMirror.h"
#include "TSSymbolReplacement.h"

#include <cstring>

#include "TSApiFrame.h"
#include "TSDeviceStream.h"
#include "TSEnvironment.h"
#include "TSLinkLifecycle.h"
#include "TSThreadsFactory.h"
#include "TSTokenWriter.h"

TSLink::~TSLink() {
    ts_replacement_table_destroy(static_cast<ts_replacement_table*>(symbolReplacement));
    lock.release();
    stringDictionary.release();
    symbolDictionary.release();
    pool.release();
}

namespace {

void* pairAllocate(void* data, size_t size) { return static_cast<TSAllocatorPair*>(data)->allocate(size); }
void pairFree(void* data, void* block) { static_cast<TSAllocatorPair*>(data)->deallocate(block); }

// Gives back the input buffer and the stream when the last handle goes.
// A buffer that a mark still holds a position in is not freed: it is handed
// back, to be released again once the marks are gone.
TSChunkBuffer* dropStream(TSLINK link, TSChunkBuffer* input) {
    auto releaseInput = [&]() -> TSChunkBuffer* {
        return input != nullptr && TSChunkBuffer::release(input) == 0 ? input : nullptr;
    };
    device_kebab* stream = link->stream;
    link->stream = nullptr;
    if (stream == nullptr)
        return releaseInput();
    if (--stream->useCount > 0)
        return nullptr;
    // The input buffer belongs to the connection, not to one handle: clones
    // read from it too, so it goes with the last of them.
    TSChunkBuffer* held = releaseInput();
    if (stream->loopback != 0)
        device_kebab::releaseLoopbackWindow(stream, link->linkSet->pair.freeFunction);
    delete stream;
    return held;
}

TSChunkBuffer* releaseCursor(TSLINK link) {
    if (link->cursor.validityTag != TSStreamCursor::kValidityTag)
        return nullptr;
    TSStreamState base{};
    TSStreamCursor::release(&link->cursor, &base);
    return reinterpret_cast<TSChunkBuffer*>(base.value);
}

void releaseWriter(TSLINK link) {
    TSTokenWriter* writer = link->writer;
    link->writer = nullptr;
    if (writer != nullptr && TSTokenWriter::dropRef(writer) == 0) {
        TSTokenWriter::release(writer);
        link->linkSet->pair.deallocate(writer);
    }
}

// Every open handle on the stream (the link itself among them).
template <class F>
void forEachHandle(TSLINK link, F&& act) {
    if (link->stream == nullptr || link->linkSet == nullptr) {
        act(link);
        return;
    }
    std::lock_guard<std::mutex> hold(link->linkSet->setLock);
    for (auto& entry : link->linkSet->openLinks)
        if (entry.second->stream == link->stream)
            act(entry.second);
}

}  // namespace

TSLINK TSCreateLinkOnDeviceInstance(TSLink_globals* set, const TSSmartPointer<TSDeviceInstance>& device,
                                    int* error) {
    auto report = [&](int number) -> TSLINK {
        if (error != nullptr)
            *error = number;
        return nullptr;
    };
    if (set == nullptr)
        return report(kTSErrorNoEnvironment);
    TSLINK link = nullptr;
    try {
        link = set->pair.construct<TSLink>();
    } catch (...) {
        return report(TSErrorOfCurrentException());
    }
    if (link == nullptr)
        return report(kTSErrorMemory);
    link->linkSet = set;
    link->setError(kTSErrorDeferred);
    TSChunkBuffer* input = nullptr;
    bool serialTaken = false;
    auto undo = [&](int number) -> TSLINK {
        {
            std::lock_guard<std::mutex> hold(set->setLock);
            if (link->attributes != nullptr)
                set->openLinks.erase(link->attributes->serial);
            // Given back only while no other link took a later one.
            if (serialTaken && set->lastSerial == link->attributes->serial)
                --set->lastSerial;
        }
        if (link->attributes != nullptr) {
            set->pair.deallocate(link->attributes);
            link->attributes = nullptr;
        }
        TSChunkBuffer* base = releaseCursor(link);
        dropStream(link, base != nullptr ? base : input);
        set->pair.destroyObject(link);
        return report(number);
    };
    try {
        link->stream = new device_kebab;
        link->stream->device = device;
        link->stream->useCount = 1;

        link->attributes = static_cast<TSLinkAttributes*>(set->pair.allocate(sizeof(TSLinkAttributes)));
        if (link->attributes == nullptr)
            return undo(kTSErrorMemory);
        *link->attributes = TSLinkAttributes{};
        {
            std::lock_guard<std::mutex> hold(set->setLock);
            link->attributes->serial = ++set->lastSerial;
        }
        serialTaken = true;

        int made = 0;
        input = TSChunkBuffer::create(&set->pair, nullptr, 0, nullptr, &made);
        if (input == nullptr)
            return undo(made != 0 ? made : kTSErrorMemory);
        TSStreamState base{reinterpret_cast<uintptr_t>(input), nullptr, nullptr};
        if (int failed = TSStreamCursor::init(&link->cursor, set->streamAllocator, base))
            return undo(failed);
        TSStreamCursor::attachStream(&link->cursor, link->stream);

        link->writer = nullptr;
        link->open = 1;
        if (!device.isEmpty())
            device->SetYieldFunction(nullptr, link);
        {
            std::lock_guard<std::mutex> hold(set->setLock);
            set->openLinks[link->attributes->serial] = link;
        }

        ts_environment* environment = set->environment;
        if (environment != nullptr && environment->makeLinksThreadSafe != 0) {
            link->lock = TSThreadsFactory().createSharedMutexHandle(1, true);
            link->threadSafe.store(1, std::memory_order_release);
        }
        if (environment != nullptr)
            link->pool = environment->pool;
    } catch (...) {
        return undo(TSErrorOfCurrentException());
    }
    if (error != nullptr)
        *error = 0;
    return link;
}

void TSMarkLoopbackLink(TSLINK link) {
    if (link == nullptr || link->stream == nullptr)
        return;
    TSLinkLock hold(link);
    link->stream->loopback = 1;
    link->hasSymbolDictionary = 0;
    link->hasStringDictionary = 0;
    ts_environment* environment = ts_link_set_environment(link->linkSet);
    environment->loopbackMutex->Lock();
    if (environment->loopbackCounter < 0)
        environment->loopbackCounter = 0;
    link->stream->loopbackNumber = environment->loopbackCounter++;
    environment->loopbackMutex->Unlock();
}

TSLink_globals* TSLink_globals::create(ts_environment* environment, TSMallocFunction allocate,
                                       TSFreeFunction release) {
    if (allocate == nullptr || release == nullptr)
        return nullptr;
    TSLink_globals* set = new TSLink_globals;
    set->environment = environment;
    set->pair.set(allocate, release);
    set->streamAllocator = TSStreamAllocator::create(pairAllocate, pairFree, &set->pair);
    if (set->streamAllocator == nullptr) {
        delete set;
        return nullptr;
    }
    return set;
}

void TSLink_globals::destroy(TSLink_globals* set) {
    if (set == nullptr)
        return;
    TSStreamAllocator::destroy(set->streamAllocator);
    delete set;
}

ts_environment* ts_link_set_environment(TSLink_globals* set) {
    return set != nullptr ? set->environment : nullptr;
}

TSLink_globals* ts_link_set_of(TSLINK link) { return link != nullptr ? link->linkSet : nullptr; }

extern "C" {

TSENV TSLinkEnvironment(TSLINK link) { return ts_link_set_environment(ts_link_set_of(link)); }

TSLINK TSCloneLink(TSLINK source, const char* name, int* error) {
    auto report = [&](int number) -> TSLINK {
        if (error != nullptr)
            *error = number;
        return nullptr;
    };
    if (source == nullptr)
        return report(kTSErrorClosed);
    if (int held = source->errorNumber())
        return report(held);
    TSLink_globals* set = source->linkSet;
    TSLinkLock hold(source);
    TSLINK clone = nullptr;
    try {
        clone = set->pair.construct<TSLink>();
    } catch (...) {
        return report(TSErrorOfCurrentException());
    }
    if (clone == nullptr)
        return report(kTSErrorMemory);
    clone->linkSet = set;
    clone->openedBy = source->openedBy;
    clone->stream = source->stream;
    ++clone->stream->useCount;
    auto undo = [&](int number) -> TSLINK {
        if (clone->attributes != nullptr) {
            {
                std::lock_guard<std::mutex> hold(set->setLock);
                set->openLinks.erase(clone->attributes->serial);
                if (set->lastSerial == clone->attributes->serial)
                    --set->lastSerial;
            }
            set->pair.deallocate(clone->attributes->name);
            set->pair.deallocate(clone->attributes);
        }
        if (clone->cursor.validityTag == TSStreamCursor::kValidityTag) {
            TSStreamState base{};
            TSStreamCursor::release(&clone->cursor, &base);
        }
        TSTokenReader::release(&clone->reader);
        releaseWriter(clone);
        --clone->stream->useCount;  // the source still holds it
        clone->stream = nullptr;
        set->pair.destroyObject(clone);
        return report(number);
    };
    try {
        clone->attributes = static_cast<TSLinkAttributes*>(set->pair.allocate(sizeof(TSLinkAttributes)));
        if (clone->attributes == nullptr)
            return undo(kTSErrorMemory);
        *clone->attributes = TSLinkAttributes{};
        {
            std::lock_guard<std::mutex> hold(set->setLock);
            clone->attributes->serial = ++set->lastSerial;
        }
        if (int failed = TSStreamCursor::copyFrom(&clone->cursor, &source->cursor))
            return undo(failed < 0 ? kTSErrorMemory : failed);
        if (source->writer != nullptr) {
            clone->writer = source->writer;
            TSTokenWriter::addRef(clone->writer);
        }
        if (source->reader.validityTag == TSTokenReader::kValidityTag) {
            if (int failed = TSTokenReader::copyFrom(&clone->reader, &source->reader, pairAllocate, pairFree,
                                                     &set->pair))
                return undo(failed);
        }
        if (name != nullptr) {
            std::size_t length = std::strlen(name);
            clone->attributes->name = static_cast<char*>(set->pair.allocate(length + 1));
            if (clone->attributes->name == nullptr)
                return undo(kTSErrorMemory);
            std::memcpy(clone->attributes->name, name, length + 1);
        }
        clone->setError(kTSErrorNone);
        {
            std::lock_guard<std::mutex> hold(set->setLock);
            set->openLinks[clone->attributes->serial] = clone;
        }
        if (source->threadSafe.load(std::memory_order_acquire) != 0) {
            clone->lock = source->lock;
            clone->threadSafe.store(1, std::memory_order_release);
        }
        if (source->hasSymbolDictionary != 0) {
            clone->symbolDictionary = source->symbolDictionary;
            clone->hasSymbolDictionary = 1;
        }
        if (source->hasStringDictionary != 0) {
            clone->stringDictionary = source->stringDictionary;
            clone->hasStringDictionary = 1;
        }
        // The clone starts with the source's pairs (shared with it) and
        // goes its own way from then on.
        if (source->symbolReplacement != nullptr) {
            clone->symbolReplacement =
                ts_replacement_table_clone(static_cast<ts_replacement_table*>(source->symbolReplacement));
            if (clone->symbolReplacement == nullptr)
                return undo(kTSErrorMemory);
        }
        clone->peerSupportsSixDigitUnicode = source->peerSupportsSixDigitUnicode;
        clone->pool = source->pool;
        clone->open = 1;
    } catch (...) {
        return undo(TSErrorOfCurrentException());
    }
    if (error != nullptr)
        *error = 0;
    return clone;
}

void TSMakeLinkThreadSafe(TSLINK link) {
    if (link == nullptr || link->threadSafe.load(std::memory_order_acquire) != 0)
        return;
    TSGuarded(nullptr, 0, [&] {
        // One lock for every handle of the connection: a clone that kept no
        // lock would use the shared stream unguarded.
        TSSmartPointer<TSMutexHandle> lock = TSThreadsFactory().createSharedMutexHandle(1, true);
        forEachHandle(link, [&](TSLINK handle) {
            handle->lock = lock;
            handle->threadSafe.store(1, std::memory_order_release);
        });
        return 0;
    });
}

void TSMakeLinkNotThreadSafe(TSLINK link) {
    if (link == nullptr || link->threadSafe.load(std::memory_order_acquire) == 0)
        return;
    forEachHandle(link, [&](TSLINK handle) {
        handle->threadSafe.store(0, std::memory_order_release);
        handle->lock = TSSmartPointer<TSMutexHandle>();
    });
}

int TSLinkIsOpen(TSLINK link) {
    if (link == nullptr)
        return 0;
    TSLinkLock hold(link);
    return link->open;
}

int TSLinkIsLoopback(TSLINK link) {
    if (link == nullptr)
        return 0;
    TSLinkLock hold(link);
    return link->stream != nullptr && link->stream->loopback != 0 ? 1 : 0;
}

void TSCloseLink(TSLINK link) {
    if (link == nullptr)
        return;
    if (link->inForkedChild()) {
        // The connection is the parent's: nothing is flushed, said or
        // removed, and no lock is taken (one another thread of the parent
        // held at the fork stays held here for good) nor thread joined
        // (the parent's threads do not run in the child). The handle only
        // stops working; its memory and the child's copies of descriptors
        // go when the child exits or executes a program (close-on-exec).
        link->errorBeforeClose.store(link->error.load(std::memory_order_relaxed), std::memory_order_relaxed);
        link->closing.store(1, std::memory_order_release);
        link->setError(kTSErrorClosed);
        link->open = 0;
        return;
    }
    // A logged link stops its log first: the log thread reads this link.
    ts_stop_link_log_for_close(link);
    TSGuarded(nullptr, 0, [&] {
        TSLink_globals* set = link->linkSet;
        void* published = nullptr;
        {
            TSLinkLock hold(link);
            published = link->serviceReference;
            const int held = link->errorNumber();
            if (held == kTSErrorNone && link->writer != nullptr && link->stream != nullptr)
                device_kebab::flush(link->stream, link->cursor.base);
            // From here on no call can read or write the link, and no error
            // can be cleared to let one through; its accessors (name, user
            // data, the error it held) still answer.
            link->errorBeforeClose.store(held, std::memory_order_relaxed);
            link->closing.store(1, std::memory_order_release);
            link->setError(kTSErrorClosed);
            releaseWriter(link);
            TSTokenReader::release(&link->reader);
            // The last user's device is destroyed here, and its close may
            // wait (for unsent bytes to leave): the link's yield function is
            // asked during that wait and finds its state through the user
            // data, so the user data stays until the device is gone.
            TSChunkBuffer* heldByMarks = dropStream(link, releaseCursor(link));
            if (TSLinkAttributes* attributes = link->attributes) {
                if (attributes->userDataRelease != nullptr)
                    attributes->userDataRelease(link);
                set->pair.deallocate(attributes->name);
                {
                    std::lock_guard<std::mutex> hold(set->setLock);
                    set->openLinks.erase(attributes->serial);
                }
                set->pair.deallocate(attributes);
                link->attributes = nullptr;
            }
            // The release function may have disposed of the marks it kept.
            if (heldByMarks != nullptr)
                TSChunkBuffer::release(heldByMarks);
        }
        // Nobody can connect to a closed link: its service goes.
        if (published != nullptr)
            TSWithdrawLinkService(ts_link_set_environment(set), link, static_cast<TSSERVICEREF>(published));
        link->setError(kTSErrorClosed);
        link->open = 0;
        set->pair.destroyObject(link);
        return 0;
    });
}

}  // extern "C"
