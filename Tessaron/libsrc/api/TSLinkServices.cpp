// The public service functions: browse, resolve and publish link services
// through the environment's service manager, made on first use.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TSApiFrame.h"
#include "TSEnvironment.h"
#include "TSLink.h"
#include "TSServiceManager.h"
#include "TSServiceRegistrations.h"
#include "tessaron.h"

namespace {

// The same manager code can mean a different public error for each operation, so every guarded
// call says which one it is.
enum class Operation { browse, resolve, registration };

// The environment's manager, made on first use under the environment mutex
// so that two threads starting discovery at once make only one. Null with
// 57 in *error when discovery is not available here.
TSServiceManager* managerFor(TSENV environment, int* error) {
    // The lock is taken and released by hand, so nothing may leave the function between the two
    // calls. That is why the exceptions of create are swallowed inside.
    TSMutexHandle& lock = TSGlobalEnvironmentMutex();
    lock.Lock();
    if (environment->serviceManager == nullptr) {
        try {
            environment->serviceManager = TSServiceManager::create();
        } catch (...) {
            // A failed creation leaves the field null, so the next start or publish call tries
            // again.
            environment->serviceManager = nullptr;
        }
    }
    TSServiceManager* manager = environment->serviceManager;
    lock.Unlock();
    // The error word is written only on failure and must not be null; callers preset it to 0 or
    // pass a word they overwrite later.
    if (manager == nullptr) *error = kTSErrorNoSystemService;
    return manager;
}

// The manager already made, or null.
TSServiceManager* existingManager(TSENV environment) {
    // Stopping, withdrawing and querying use this instead of managerFor, so they do not create a
    // manager just to find that it holds nothing.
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
    // For example, 700 gives -1 for a browse, kTSErrorServiceName for a resolve and
    // kTSErrorServiceHostname for a registration, while 701 gives the same answer for all three.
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

// Runs one manager call and turns its exceptions into a public error. A value the body returns is
// passed on untranslated; only a TSException whose errnoValue is a manager code goes through
// publicError. Being noexcept, it also lets the C functions call it without a try block of their
// own.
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

// The callback hears event 2, then the manager frees the registration.
// The caller has claimed the reference, so no one else withdraws it.
void withdrawClaimed(TSENV environment, TSSERVICEREF reference) {
    // existingManager has already released the environment mutex when it returns, so the callback
    // below runs without it and may call back into functions that take it.
    TSServiceManager* manager = existingManager(environment);
    if (manager == nullptr) return;
    guardedService(Operation::registration, [&] {
        // Callback, name and context are all fetched from the registration before
        // unregisterLinkService frees it, and the callback runs while the reference is still
        // valid. Unregistering first would leave all of them unreadable.
        auto callback = reinterpret_cast<TSServiceRegisterCallback>(manager->referenceCallback(reference));
        const char* name = manager->referenceServiceName(reference);
        void* context = manager->referenceContext(reference);
        if (callback != nullptr) callback(environment, reference, 2, name, context);
        manager->unregisterLinkService(environment, reference);
        return 0;
    });
}

}  // namespace

void TSWithdrawServicesPublishedBy(const void* publisher) {
    // The publisher is only an address used as a key: openAndPublish adopts under the link,
    // TSRegisterLinkServerService under the server. It is not dereferenced here.
    if (publisher == nullptr) return;
    // Claiming takes the registrations away from other withdrawers before the first callback runs.
    // Each entry carries its own environment, so one publisher may have services in several.
    for (const auto& [environment, reference] : TSServiceRegistrations::claimAllOf(publisher))
        withdrawClaimed(environment, reference);
}

extern "C" {

int TSStartServiceBrowse(TSENV environment, TSServiceBrowseCallback callback, const char* serviceType,
                         const char* domain, void* context, TSSERVICEREF* reference) {
    // The domain and context are not checked, since null is passed on to the manager as it stands.
    if (environment == nullptr || callback == nullptr || serviceType == nullptr || reference == nullptr)
        return kTSErrorBadArgument;
    int error = 0;
    TSServiceManager* manager = managerFor(environment, &error);
    if (manager == nullptr) return error;
    // The manager fills in the reference, which the caller later hands to TSStopServiceBrowse.
    return guardedService(Operation::browse, [&] {
        return manager->browseForLinkServices(environment, callback, serviceType, domain, context, reference);
    });
}

void TSStopServiceBrowse(TSENV environment, TSSERVICEREF reference) {
    TSServiceManager* manager = existingManager(environment);
    // Without a manager no browse can have been started in this environment, so there is nothing
    // to stop.
    if (manager == nullptr || reference == nullptr) return;
    // The function has no way to report an error, so the guarded result is dropped; the guard is
    // there to keep exceptions from the C caller.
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
    // The operation matters here: a 700 from the manager reads as a bad service name, where a
    // registration would read it as a bad host name.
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
    // The manager is checked before the claim. Claiming first would use up the registration with
    // no manager left to unregister it.
    if (existingManager(environment) == nullptr || reference == nullptr) return;
    // Only a registration still live: one already withdrawn (by its link's
    // close, say) has been freed.
    if (TSServiceRegistrations::claim(environment, reference, nullptr)) withdrawClaimed(environment, reference);
}

void TSWithdrawLinkService(TSENV environment, TSLINK link, TSSERVICEREF reference) {
    // A caller that has only the link may pass a null environment; it is then found through the
    // link's set.
    if (environment == nullptr && link != nullptr) environment = ts_link_set_environment(ts_link_set_of(link));
    // The claim names the link as publisher and settles races: if the link's close and a
    // completing connection both come here, the one whose claim succeeds runs the callback and
    // frees the registration.
    if (existingManager(environment) != nullptr && reference != nullptr &&
        TSServiceRegistrations::claim(environment, reference, link))
        withdrawClaimed(environment, reference);
    // The link's field is cleared even when the claim failed, because the reference is stale
    // either way. The link lock is taken only now, so this function does not hold it while the
    // callback runs.
    if (link != nullptr) {
        TSLinkLock hold(link);
        // The comparison keeps a different reference, stored by another registration in the
        // meantime, from being wiped.
        if (link->serviceReference == reference) link->serviceReference = nullptr;
    }
}

const char* TSServiceReferenceData(TSENV environment, TSSERVICEREF reference) {
    TSServiceManager* manager = existingManager(environment);
    if (manager == nullptr || reference == nullptr) return nullptr;
    try {
        // The pointer is handed out without a copy, so it must not be used once the reference has
        // been stopped or withdrawn.
        return manager->referenceData(reference);
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"

namespace {

// The same word is used to open the listening link and to register it, so both sides agree on the
// connection style. As an option argument it is the decimal text "1048832".
constexpr int kPublishedTCPIPOptions = 0x100 | 0x100000;  // TSDontInteract, TSUseNewTCPIPConnection
// This word goes only into the registration: the server is already listening, so no link is opened
// with it.
constexpr int kPublishedLinkServerOptions = 0x100 | 0x4;    // TSDontInteract, TSUseUUIDTCPIPConnection

// The callers fill this by position, so the field order is part of the contract: swapping
// serviceType and serviceName would still compile. It borrows its pointers and lives only for the
// one openAndPublish call.
struct Publication {
    TSENV environment;
    const char* serviceType;
    const char* serviceName;
    TSServiceRegisterCallback callback;
    const char* domain;
    void* context;
    TSSERVICEREF* reference;
    int* error;
};

// Opens the listening link from separate option words (so that no caller
// text can become an option of its own), then registers it: with the port
// and host given, or, when port is 0 and fromName is set, with those of the
// name the link got. A failed registration closes the link again.
TSLINK openAndPublish(const Publication& p, std::vector<std::string> words, bool fromName, std::uint16_t port,
                      const char* host, const char* protocol, int options) {
    int ignored = 0;
    // Binding to a local when the caller gave no error word lets the code below write the result
    // without testing for null each time.
    int& result = p.error != nullptr ? *p.error : ignored;
    if (p.environment == nullptr || p.serviceType == nullptr || p.serviceName == nullptr || p.callback == nullptr ||
        p.reference == nullptr) {
        result = kTSErrorBadArgument;
        return nullptr;
    }
    // The manager is obtained before the link is opened, so nothing has to be closed again where
    // discovery is unavailable.
    TSServiceManager* manager = managerFor(p.environment, &result);
    if (manager == nullptr) return nullptr;
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must not be changed until the open has
    // returned. There is no closing null pointer; the count alone marks the end.
    for (std::string& w : words) argv.push_back(w.data());
    int openError = 0;
    // The link opens before it is registered, because its name may only now settle the port, and
    // because peers should not find a service nobody listens on.
    TSLINK link = TSOpenLinkFromArgs(p.environment, static_cast<int>(argv.size()), argv.data(), &openError);
    if (link == nullptr) {
        // A null link with no code becomes -1, so a failure cannot read as success.
        result = openError != 0 ? openError : -1;
        return nullptr;
    }
    // Both strings are declared outside the block because host and linkName point into them until
    // registerLinkService has returned.
    std::string name, hostText;
    const char* linkName = nullptr;
    if (fromName) {
        const char* given = TSGetLinkName(link);
        name = given != nullptr ? given : "";
        // A name "5000@myhost" gives port 5000 and host "myhost". With plain "5000" there is no
        // '@', substr takes the whole name and the host stays null. A name that does not begin
        // with a number gives port 0.
        const std::size_t at = name.find('@');
        port = static_cast<std::uint16_t>(std::strtol(name.substr(0, at).c_str(), nullptr, 10));
        if (at != std::string::npos) {
            hostText = name.substr(at + 1);
            host = hostText.c_str();
        } else {
            host = nullptr;
        }
        linkName = name.c_str();
    }
    const int registered = guardedService(Operation::registration, [&] {
        // linkName is still null when the caller supplied port and host itself, so the manager can
        // tell the two cases apart.
        return manager->registerLinkService(p.environment, p.serviceType, p.serviceName, port, host, linkName,
                                            protocol, options, p.callback, p.domain, p.context, p.reference);
    });
    if (registered != 0) {
        // The link has not adopted a registration yet, so this close has none to withdraw.
        TSCloseLink(link);
        result = registered;
        return nullptr;
    }
    // The link remembers its registration: its close, or its connection
    // completing, withdraws the service.
    TSServiceRegistrations::adopt(p.environment, *p.reference, link);
    {
        // The field is shared with TSWithdrawLinkService, which compares and clears it under the
        // same lock.
        TSLinkLock hold(link);
        link->serviceReference = *p.reference;
    }
    result = 0;
    return link;
}

}  // namespace

extern "C" {

TSLINK TSCreateTCPIPServiceLinkOnPort(TSENV environment, const char* serviceType, const char* serviceName,
                                      unsigned short port, const char* interfaceName,
                                      TSServiceRegisterCallback callback, const char* domain, void* context,
                                      TSSERVICEREF* reference, int* error) {
    // Port 5000 with interface "myhost" gives "5000@myhost"; without an interface the name is just
    // "5000".
    std::string linkName = std::to_string(port);
    if (interfaceName != nullptr) linkName += std::string("@") + interfaceName;
    // Passing false registers the port and interface exactly as given here, without reading them
    // back from the link's name.
    return openAndPublish({environment, serviceType, serviceName, callback, domain, context, reference, error},
                          {"-linkname", linkName, "-linkprotocol", "TCPIP", "-linkcreate", "-linkoptions",
                           std::to_string(kPublishedTCPIPOptions)},
                          false, port, interfaceName, "TCPIP", kPublishedTCPIPOptions);
}

TSLINK TSCreateTCPIPServiceLinkOnHost(TSENV environment, const char* serviceType, const char* serviceName,
                                      const char* host, TSServiceRegisterCallback callback, const char* domain,
                                      void* context, TSSERVICEREF* reference, int* error) {
    // The host must be tested before openAndPublish makes its own checks, because it is turned
    // into a std::string while the arguments are built, and that is undefined for null.
    if (host == nullptr) {
        if (error != nullptr) *error = kTSErrorBadArgument;
        return nullptr;
    }
    return openAndPublish({environment, serviceType, serviceName, callback, domain, context, reference, error},
                          {"-linkhost", host, "-linkprotocol", "TCPIP", "-linkcreate", "-linkoptions",
                           std::to_string(kPublishedTCPIPOptions)},
                          true, 0, nullptr, "TCPIP", kPublishedTCPIPOptions);
}

TSLINK TSCreateTCPIPServiceLink(TSENV environment, const char* serviceType, const char* serviceName,
                                TSServiceRegisterCallback callback, const char* domain, void* context,
                                TSSERVICEREF* reference, int* error) {
    // Neither port nor host is asked for, so both are read from the name the opened link reports.
    return openAndPublish({environment, serviceType, serviceName, callback, domain, context, reference, error},
                          {"-linkcreate", "-linkprotocol", "TCPIP", "-linkoptions",
                           std::to_string(kPublishedTCPIPOptions)},
                          true, 0, nullptr, "TCPIP", kPublishedTCPIPOptions);
}

TSLINK TSCreateServiceLinkWithProtocol(TSENV environment, const char* serviceType, const char* serviceName,
                                       const char* protocol, TSServiceRegisterCallback callback, const char* domain,
                                       void* context, TSSERVICEREF* reference, int* error) {
    // Both strcmp and the word list below need a real string, so this cannot wait for the checks
    // in openAndPublish.
    if (protocol == nullptr) {
        if (error != nullptr) *error = kTSErrorBadArgument;
        return nullptr;
    }
    // The options go to the registration only; the word list below carries no "-linkoptions".
    const int options = std::strcmp(protocol, "TCPIP") == 0 ? kPublishedTCPIPOptions : 0;
    return openAndPublish({environment, serviceType, serviceName, callback, domain, context, reference, error},
                          {"-linkcreate", "-linkprotocol", protocol}, true, 0, nullptr, protocol, options);
}

int TSRegisterLinkServerService(TSENV environment, const char* serviceType, const char* serviceName,
                                TSLinkServer* server, TSServiceRegisterCallback callback, const char* domain,
                                void* context, TSSERVICEREF* reference, int* error) {
    // Each outcome is both returned and stored, so callers may look at either.
    auto finish = [error](int result) {
        if (error != nullptr) *error = result;
        return result;
    };
    if (environment == nullptr || serviceType == nullptr || serviceName == nullptr || server == nullptr ||
        callback == nullptr || reference == nullptr)
        return finish(kTSErrorBadArgument);
    int result = 0;
    TSServiceManager* manager = managerFor(environment, &result);
    if (manager == nullptr) return finish(result);
    const unsigned short port = TSGetLinkServerPort(server, &result);
    // The error word decides, not the port: TSGetLinkServerPort sets it to 0 on success.
    if (result != 0) return finish(result);
    const char* interfaceName = TSGetLinkServerInterface(server, &result);
    if (interfaceName == nullptr) return finish(result != 0 ? result : -1);
    // The text is copied and released straight away, so the returns that follow need no cleanup.
    const std::string interfaceText = interfaceName;
    TSReleaseLinkServerInterface(server, interfaceName);
    // A server on port 5000 whose interface name is "myhost" is published as "5000@myhost", the
    // same form openAndPublish reads from a link's name.
    const std::string linkName = std::to_string(port) + "@" + interfaceText;
    result = guardedService(Operation::registration, [&] {
        return manager->registerLinkService(environment, serviceType, serviceName, port, interfaceText.c_str(),
                                            linkName.c_str(), "TCPIP", kPublishedLinkServerOptions, callback,
                                            domain, context, reference);
    });
    // Destroying the server withdraws the service.
    if (result == 0) TSServiceRegistrations::adopt(environment, *reference, server);
    // On a failed registration the server is left running and untouched, unlike openAndPublish,
    // which closes the link it opened.
    return finish(result);
}

}  // extern "C"
