#pragma once
// TSSmartPointer<T>: a reference-counted holder of a library object.
//
// All holders of one object share three things: the count cell, the ownObject
// cell (delete the object with the last holder only when set) and, for holders
// made thread-safe, one lock that guards the count. The cells come straight
// from the allocation hook (no class header), so copying a holder costs one
// lock and one increment and never allocates.
//
// A holder object itself is not safe for concurrent use: two threads must not
// assign to or release the same holder at once. Different holders of the same
// object may be copied and released on different threads.

#include <atomic>
#include <cstdint>
#include <new>
#include <ostream>

#include "TSException.h"
#include "TSMemoryHooks.h"
#include "TSMutexHandle.h"
#include "TSObject.h"

template <class T>
class TSSmartPointer : public TSObject {
public:
    using CountCell = std::atomic<std::uint64_t>;
    using FlagCell = std::atomic<std::uint8_t>;
    static_assert(sizeof(CountCell) == 8 && sizeof(FlagCell) == 1);

    // An empty holder.
    TSSmartPointer() = default;

    // Takes ownership of a new object: count 1, ownObject 1 and, with
    // threadSafe, a new non-recursive thread mutex as the lock. A null object
    // gives an empty holder.
    // Example: TSSmartPointer<TSMemoryPool> pool(new TSMemoryPool, true);
    explicit TSSmartPointer(T* newObject, bool threadSafe = false) {
        if (newObject == nullptr)
            return;
        void* countBlock = TSHookMalloc(sizeof(CountCell));
        void* flagBlock = TSHookMalloc(sizeof(FlagCell));
        TSMutexHandle* newLock = nullptr;
        bool made = countBlock != nullptr && flagBlock != nullptr;
        // The object was handed over with the call: when the holder cannot
        // be made, the object goes with it, and the failure is passed on.
        auto abandon = [&] {
            TSHookFree(countBlock);
            TSHookFree(flagBlock);
            delete newObject;
        };
        if (made && threadSafe) {
            try {
                newLock = TSCreateMutexHandle(1);
            } catch (...) {
                abandon();
                throw;
            }
            made = newLock != nullptr;
        }
        if (!made) {
            abandon();
            throw std::bad_alloc();
        }
        object = newObject;
        refCount = new (countBlock) CountCell(1);
        ownObject = new (flagBlock) FlagCell(1);
        lock = newLock;
    }

    TSSmartPointer(const TSSmartPointer& other) : TSObject() { shareFrom(other); }

    TSSmartPointer& operator=(const TSSmartPointer& other) {
        if (this == &other || (object != nullptr && object == other.object) ||
            (refCount != nullptr && refCount == other.refCount))
            return *this;
        release();
        shareFrom(other);
        return *this;
    }

    ~TSSmartPointer() override {
        if (object != nullptr || refCount != nullptr || ownObject != nullptr || lock != nullptr)
            release();
    }

    // Drops this holder's reference; the last one deletes the object (when
    // owned), frees both cells and deletes the lock. Afterwards this holder is
    // empty, so a later release or destruction drops nothing more. Never throws.
    void release() noexcept {
        TSMutexHandle* heldLock = lock;
        if (heldLock != nullptr)
            heldLock->Lock();
        bool last = false;
        if (refCount != nullptr)
            last = refCount->fetch_sub(1, std::memory_order_acq_rel) == 1;
        if (last) {
            deleteObject();
            TSFreeFunction release = TSGetFreeHook();
            if (refCount != nullptr) {
                refCount->~CountCell();
                release(refCount);
            }
            if (ownObject != nullptr) {
                ownObject->~FlagCell();
                release(ownObject);
            }
            if (heldLock != nullptr) {
                heldLock->Unlock();
                delete heldLock;
            }
        } else if (heldLock != nullptr) {
            heldLock->Unlock();
        }
        object = nullptr;
        refCount = nullptr;
        ownObject = nullptr;
        lock = nullptr;
    }

    // Holders share; they never copy the object.
    virtual TSSmartPointer* deepCopy() {
        TS_THROW("Unimplemented TSSmartPointer::deepCopy() method", 1, 0);
    }

    // <TSSmartPointer object="0x.." refCount="n" ownObject="1" lock=""></TSSmartPointer>
    // with each attribute only when its field is set.
    virtual std::ostream& Dump(std::ostream& out) const {
        TSMutexHandle* heldLock = lock;
        if (heldLock != nullptr)
            heldLock->Lock();
        out << "<TSSmartPointer";
        if (object != nullptr)
            out << " object=\"" << static_cast<const void*>(object) << '"';
        if (refCount != nullptr)
            out << " refCount=\"" << refCount->load(std::memory_order_relaxed) << '"';
        if (ownObject != nullptr)
            out << " ownObject=\"" << unsigned(ownObject->load(std::memory_order_relaxed) != 0) << '"';
        if (heldLock != nullptr)
            out << " lock=\"" << *heldLock << '"';
        out << "></TSSmartPointer>";
        if (heldLock != nullptr)
            heldLock->Unlock();
        return out;
    }

    // Deletes the object when this holder set owns it.
    virtual void deleteObject() {
        if (ownObject != nullptr && ownObject->load(std::memory_order_acquire) != 0 && object != nullptr)
            delete object;
    }

    T* getObject() const { return object; }
    T* get() const { return object; }
    T* operator->() const { return object; }
    T& operator*() const { return *object; }
    explicit operator bool() const { return object != nullptr; }
    bool isEmpty() const { return object == nullptr; }

    // The shared fields, for holders that take a reference by hand (TSSmartMutex).
    std::uint64_t referenceCount() const {
        return refCount != nullptr ? refCount->load(std::memory_order_acquire) : 0;
    }
    bool ownsObject() const {
        return ownObject != nullptr && ownObject->load(std::memory_order_acquire) != 0;
    }
    // Makes the last holder leave the object alive (the caller keeps it).
    void setOwnObject(bool own) {
        if (ownObject != nullptr)
            ownObject->store(own ? 1 : 0, std::memory_order_release);
    }
    TSMutexHandle* getLock() const { return lock; }
    bool hasCountAndFlag() const { return refCount != nullptr && ownObject != nullptr; }

private:
    // Copies the other holder's four fields and adds a reference, under the
    // other holder's lock when it has one.
    void shareFrom(const TSSmartPointer& other) {
        TSMutexHandle* otherLock = other.lock;
        if (otherLock != nullptr)
            otherLock->Lock();
        object = other.object;
        refCount = other.refCount;
        if (refCount != nullptr)
            refCount->fetch_add(1, std::memory_order_relaxed);
        ownObject = other.ownObject;
        lock = otherLock;
        if (otherLock != nullptr)
            otherLock->Unlock();
    }

    T* object = nullptr;
    CountCell* refCount = nullptr;
    FlagCell* ownObject = nullptr;
    TSMutexHandle* lock = nullptr;
};

template <class T>
std::ostream& operator<<(std::ostream& out, const TSSmartPointer<T>& holder) {
    return holder.Dump(out);
}
