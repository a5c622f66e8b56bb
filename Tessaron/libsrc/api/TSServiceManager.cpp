/*
 * Answers questions about a service reference by turning the opaque handle back into its object
 * and reading a field, with null for a null handle. It also builds DNS-SD type names and picks
 * which manager to make: the Avahi one, unless a test maker is set.
 */
#include "TSServiceManager.h"

#include <atomic>

#include "LinuxServiceManager.h"

namespace {
std::atomic<TSServiceManager::Maker> makerForTesting{nullptr};
}

void* TSServiceManager::referenceCallback(TSSERVICEREF reference) const {
    TSServiceReferenceBase* r = TSServiceReferenceOf(reference);
    return r != nullptr ? r->callback : nullptr;
}

const char* TSServiceManager::referenceData(TSSERVICEREF reference) const {
    TSServiceReferenceBase* r = TSServiceReferenceOf(reference);
    // The text belongs to the reference, so it is valid only while the reference lives.
    return r != nullptr ? r->serviceType.c_str() : nullptr;
}

const char* TSServiceManager::referenceServiceName(TSSERVICEREF reference) const {
    TSServiceReferenceBase* r = TSServiceReferenceOf(reference);
    return r != nullptr ? r->serviceName.c_str() : nullptr;
}

void* TSServiceManager::referenceContext(TSSERVICEREF reference) const {
    TSServiceReferenceBase* r = TSServiceReferenceOf(reference);
    return r != nullptr ? r->context : nullptr;
}

// "abc" becomes "_abc._tcp"; a null type gives "_._tcp".
TSString TSServiceManager::fullServiceType(const char* serviceType) {
    TSString type("_");
    if (serviceType != nullptr) type += serviceType;
    type += "._tcp";
    return type;
}

TSServiceManager* TSServiceManager::create() {
    // One load serves both test and call, so a maker reset meanwhile by another thread cannot
    // become a null call.
    if (Maker maker = makerForTesting.load()) return maker();
    return new LinuxServiceManager();
}

void TSServiceManager::setMakerForTesting(Maker maker) { makerForTesting.store(maker); }
