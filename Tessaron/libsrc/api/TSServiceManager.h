#pragma once
// TSServiceManager: DNS-SD service discovery for links. One manager belongs
// to an environment: it browses for announced link services of a type,
// resolves one to a link name a TCP/IP link can connect to, and publishes
// listening links. The work happens in LinuxServiceManager over the Avahi
// client libraries; callers only see this interface and the references it
// hands out, so tests can put a fake manager in its place.
//
// Error codes carried by the manager's exceptions (exception code 4, the
// service code in the errno field): 700 invalid name, 701 bad state while the
// client runs, 702 invalid flags, 703 name collision, 704 daemon not
// connected, 705 anything else.

#include <cstdint>

#include "TSObject.h"
#include "TSStdAllocator.h"
#include "TSThread.h"
#include "tessaron.h"

class TSServiceManager;

// One pending browse, resolve or registration; the handle of that operation
// until its stop call deletes it. The handle is the DNS-SD object (browser,
// resolver or entry group); the callback has the type of its kind.
struct TSServiceReferenceBase : public TSObject {
    TSENV environment = nullptr;
    TSString serviceName;
    TSString serviceType;
    void* handle = nullptr;
    void* callback = nullptr;
    void* context = nullptr;
    TSServiceManager* manager = nullptr;
};

template <class Handle, class Callback>
struct TSServiceReference : public TSServiceReferenceBase {
    Handle* typedHandle() const { return static_cast<Handle*>(handle); }
    Callback typedCallback() const { return reinterpret_cast<Callback>(callback); }
};

// The public handle is the reference itself, under the opaque C type.
inline TSSERVICEREF TSServiceHandleOf(TSServiceReferenceBase* reference) {
    return reinterpret_cast<TSSERVICEREF>(reference);
}
inline TSServiceReferenceBase* TSServiceReferenceOf(TSSERVICEREF handle) {
    return reinterpret_cast<TSServiceReferenceBase*>(handle);
}

class TSServiceManager : public TSThreadableObject {
public:
    TSServiceManager() = default;
    ~TSServiceManager() override = default;
    TSServiceManager(const TSServiceManager&) = delete;
    TSServiceManager& operator=(const TSServiceManager&) = delete;

    int runThread() override { return 0; }
    int runSecondThread() override { return 0; }

    // 0, or 57 when discovery is not available; DNS-SD failures throw.
    virtual int browseForLinkServices(TSENV environment, TSServiceBrowseCallback callback,
                                      const char* serviceType, const char* domain, void* context,
                                      TSSERVICEREF* out) = 0;
    virtual void stopBrowsingForLinkServices(TSENV environment, TSSERVICEREF reference) = 0;
    // 0; -1 for a missing name, out argument or environment; 57 as above.
    virtual int resolveLinkService(TSENV environment, const char* serviceType, const char* serviceName,
                                   TSServiceResolveCallback callback, void* context,
                                   TSSERVICEREF* out) = 0;
    virtual void stopResolvingLinkService(TSENV environment, TSSERVICEREF reference) = 0;
    // 0; -1 for missing arguments; 57 when the daemon is not running.
    virtual int registerLinkService(TSENV environment, const char* serviceType, const char* serviceName,
                                    std::uint16_t port, const char* interfaceText, const char* linkName,
                                    const char* protocol, int options, TSServiceRegisterCallback callback,
                                    const char* domain, void* context, TSSERVICEREF* out) = 0;
    virtual void unregisterLinkService(TSENV environment, TSSERVICEREF reference) = 0;

    virtual void* referenceCallback(TSSERVICEREF reference) const;
    virtual const char* referenceData(TSSERVICEREF reference) const;
    virtual const char* referenceServiceName(TSSERVICEREF reference) const;
    virtual void* referenceContext(TSSERVICEREF reference) const;

    static bool isServiceError(int code) { return code >= 700 && code <= 705; }
    // "_" + type + "._tcp": callers pass the bare type name.
    static TSString fullServiceType(const char* serviceType);

    // The manager of this machine: the Avahi one. Throws when it cannot be
    // made (no Avahi libraries, no system bus).
    static TSServiceManager* create();
    // Tests put a maker of their own in place (null restores the real one).
    using Maker = TSServiceManager* (*)();
    static void setMakerForTesting(Maker maker);
};
