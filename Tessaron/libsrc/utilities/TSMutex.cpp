/*
 * Locks a shared mutex handle for a scope, rejecting an empty holder before anything is locked.
 */
#include "TSMutex.h"

namespace {

const TSSmartPointer<TSMutexHandle>& nonEmpty(const TSSmartPointer<TSMutexHandle>& shared) {
    if (shared.getObject() == nullptr)
        TS_THROW("Argument cannot be NULL.", 3, 0);
    return shared;
}

}  // namespace

TSSmartMutex::TSSmartMutex(const TSSmartPointer<TSMutexHandle>& shared) : reference(nonEmpty(shared)) {
    if (reference.getObject() != nullptr && reference.hasCountAndFlag())
        (void)reference->Lock();
}

TSSmartMutex::~TSSmartMutex() {
    // Unlocking comes before the release, since dropping the last reference could end the handle's
    // life.
    if (reference.getObject() != nullptr && reference.hasCountAndFlag())
        (void)reference->Unlock();
    reference.release();
}
