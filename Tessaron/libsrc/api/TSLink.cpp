#include "TSLink.h"

#include "TSApiFrame.h"
#include "TSEnvironment.h"
#include "TSLinkLifecycle.h"

TSLink::~TSLink() {
    lock.release();
    pool.release();
}

TSLink_globals* TSLink_globals::create(ts_environment* environment, TSMallocFunction allocate,
                                       TSFreeFunction release) {
    if (allocate == nullptr || release == nullptr)
        return nullptr;
    TSLink_globals* set = new TSLink_globals;
    set->environment = environment;
    set->pair.set(allocate, release);
    set->streamAllocator = TSStreamAllocator::create(
        [](void* data, size_t size) {
            return static_cast<TSAllocatorPair*>(data)->allocate(size);
        },
        [](void* data, void* block) { static_cast<TSAllocatorPair*>(data)->deallocate(block); },
        &set->pair);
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

void TSCloseLink(TSLINK link) {
    if (link == nullptr)
        return;
    TSGuarded(nullptr, 0, [&] {
        TSLink_globals* set = link->linkSet;
        {
            TSLinkLock hold(link);
            if (TSLinkAttributes* attributes = link->attributes) {
                // The release function sees a link that is still whole.
                if (attributes->userDataRelease != nullptr)
                    attributes->userDataRelease(link);
                set->pair.deallocate(attributes->name);
                set->openLinks.erase(attributes->serial);
                set->pair.deallocate(attributes);
                link->attributes = nullptr;
            }
        }
        link->setError(kTSErrorClosed);
        link->open = 0;
        set->pair.destroyObject(link);
        return 0;
    });
}

}  // extern "C"
