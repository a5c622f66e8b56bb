#include "TSUnixSyncObject.h"

#include <atomic>

#include "TSException.h"

namespace {
std::atomic<TSSyncObjectDirectoryCheck> directoryCheck{nullptr};
}

void TSSetSyncObjectDirectoryCheck(TSSyncObjectDirectoryCheck check) {
    directoryCheck.store(check, std::memory_order_release);
}

TSUnixSyncObject::TSUnixSyncObject() {
    TSSyncObjectDirectoryCheck check = directoryCheck.load(std::memory_order_acquire);
    if (check != nullptr && !check())
        TS_THROW("Sync object directory not initialized.", 1, 0);
}
