// The public service functions: browse, resolve and publish link services
// through the environment's service manager, made on first use.
#include <cstdlib>
#include <string>

#include "TSApiFrame.h"
#include "TSEnvironment.h"
#include "TSServiceManager.h"
#include "tessaron.h"

namespace {

enum class Operation { browse, resolve, registration };

// The environment's manager, made on first use under the environment mutex
// so that two threads starting discovery at once make only one. Null with
// 57 in *error when discovery is not available here.
TSServiceManager* managerFor(TSENV environment, int* error) {
    TSMutexHandle& lock = TSGlobalEnvironmentMutex();
    lock.Lock();
    if (environment->serviceManager == nullptr) {
        try {
            environment->serviceManager = TSServiceManager::create();
        } catch (...) {
            environment->serviceManager = nullptr;
        }
    }
    TSServiceManager* manager = environment->serviceManager;
    lock.Unlock();
    if (manager == nullptr) *error = kTSErrorNoSystemService;
    return manager;
}

// The manager already made, or null.
TSServiceManager* existingManager(TSENV environment) {
    if (environment == nullptr) return nullptr;
    TSMutexHandle& lock = TSGlobalEnvironmentMutex();
    lock.Lock();
    TSServiceManager* manager = environment->serviceManager;
    lock.Unlock();
    return manager;
}

// A manager code as the public error of one operation; -1 for codes the
// operation has no number for and for every other failure.
int publicError(int code, Operation op) {
    switch (code) {
    case 700:
        return op == Operation::browse ? -1 : op == Operation::resolve ? kTSErrorServiceName
                                                                       : kTSErrorServiceHostname;
    case 701: return kTSErrorServiceState;
    case 703: return op == Operation::browse ? -1 : kTSErrorServiceCollision;
    case 704: return kTSErrorServiceNotConnected;
    default: return -1;
    }
}

template <class F>
int guardedService(Operation op, F&& body) noexcept {
    try {
        return body();
    } catch (const TSException& e) {
        return TSServiceManager::isServiceError(e.errnoValue()) ? publicError(e.errnoValue(), op) : -1;
    } catch (const std::bad_alloc&) {
        return kTSErrorMemory;
    } catch (...) {
        return -1;
    }
}

}  // namespace

extern "C" {

int TSStartServiceBrowse(TSENV environment, TSServiceBrowseCallback callback, const char* serviceType,
                         const char* domain, void* context, TSSERVICEREF* reference) {
    if (environment == nullptr || callback == nullptr || serviceType == nullptr || reference == nullptr)
        return kTSErrorBadArgument;
    int error = 0;
    TSServiceManager* manager = managerFor(environment, &error);
    if (manager == nullptr) return error;
    return guardedService(Operation::browse, [&] {
        return manager->browseForLinkServices(environment, callback, serviceType, domain, context, reference);
    });
}

void TSStopServiceBrowse(TSENV environment, TSSERVICEREF reference) {
    TSServiceManager* manager = existingManager(environment);
    if (manager == nullptr || reference == nullptr) return;
    guardedService(Operation::browse, [&] {
        manager->stopBrowsingForLinkServices(environment, reference);
        return 0;
    });
}

int TSStartServiceResolve(TSENV environment, TSServiceResolveCallback callback, const char* serviceType,
                          const char* serviceName, void* context, TSSERVICEREF* reference) {
    if (environment == nullptr || callback == nullptr || serviceType == nullptr || serviceName == nullptr ||
        reference == nullptr)
        return kTSErrorBadArgument;
    int error = 0;
    TSServiceManager* manager = managerFor(environment, &error);
    if (manager == nullptr) return error;
    return guardedService(Operation::resolve, [&] {
        return manager->resolveLinkService(environment, serviceType, serviceName, callback, context, reference);
    });
}

void TSStopServiceResolve(TSENV environment, TSSERVICEREF reference) {
    TSServiceManager* manager = existingManager(environment);
    if (manager == nullptr || reference == nullptr) return;
    guardedService(Operation::resolve, [&] {
        manager->stopResolvingLinkService(environment, reference);
        return 0;
    });
}

void TSStopServiceRegistration(TSENV environment, TSSERVICEREF reference) {
    TSServiceManager* manager = existingManager(environment);
    if (manager == nullptr || reference == nullptr) return;
    guardedService(Operation::registration, [&] {
        auto callback = reinterpret_cast<TSServiceRegisterCallback>(manager->referenceCallback(reference));
        const char* name = manager->referenceServiceName(reference);
        void* context = manager->referenceContext(reference);
        if (callback != nullptr) callback(environment, reference, 2, name, context);
        manager->unregisterLinkService(environment, reference);
        return 0;
    });
}

const char* TSServiceReferenceData(TSENV environment, TSSERVICEREF reference) {
    TSServiceManager* manager = existingManager(environment);
    if (manager == nullptr || reference == nullptr) return nullptr;
    try {
        return manager->referenceData(reference);
    } catch (...) {
        return nullptr;
    }
}

TSLINK TSCreateTCPIPServiceLinkOnPort(TSENV environment, const char* serviceType, const char* serviceName,
                                      unsigned short port, const char* interfaceName,
                                      TSServiceRegisterCallback callback, const char* domain, void* context,
                                      TSSERVICEREF* reference, int* error) {
    int ignored = 0;
    int& result = error != nullptr ? *error : ignored;
    if (environment == nullptr || serviceType == nullptr || serviceName == nullptr || callback == nullptr ||
        reference == nullptr) {
        result = kTSErrorBadArgument;
        return nullptr;
    }
    TSServiceManager* manager = managerFor(environment, &result);
    if (manager == nullptr) return nullptr;
    // The link options travel as separate words, so an interface text can
    // never turn into a link option of its own.
    std::string linkName = std::to_string(port);
    if (interfaceName != nullptr) linkName += std::string("@") + interfaceName;
    const std::string options = std::to_string(0x100 | 0x100000);
    const char* words[] = {"-linkname",   linkName.c_str(), "-linkprotocol", "TCPIP",
                           "-linkcreate", "-linkoptions",   options.c_str()};
    int openError = 0;
    TSLINK link = TSOpenLinkFromArgs(environment, 7, const_cast<char**>(words), &openError);
    if (link == nullptr) {
        result = openError != 0 ? openError : -1;
        return nullptr;
    }
    const int registered = guardedService(Operation::registration, [&] {
        return manager->registerLinkService(environment, serviceType, serviceName, port, interfaceName, nullptr,
                                            "TCPIP", 0x100 | 0x100000, callback, domain, context, reference);
    });
    if (registered != 0) {
        TSCloseLink(link);
        result = registered;
        return nullptr;
    }
    result = 0;
    return link;
}

}  // extern "C"
