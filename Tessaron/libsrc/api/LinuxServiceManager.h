#pragma once
// LinuxServiceManager: the service manager over the Avahi client libraries,
// which are opened at run time by soname, so that a machine without them
// still runs every program and only discovery reports 57.
//
// Threads: the caller's threads start and stop operations; Avahi runs every
// callback on its threaded poll while holding the poll lock. Every call into
// Avahi that touches the client, a browser, a resolver or an entry group is
// made under that lock, which is why a stop returns only once no callback of
// the operation can still run.

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TSMutexHandle.h"
#include "TSServiceManager.h"

struct AvahiFunctions;
struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiStringList;

// What a resolved service's answer names: the link name ("port@host" from
// the SRV port and the "interface" TXT item or the host name, unless a
// "linkname" item gives it), the "protocol" and the "options" items.
struct TSResolvedLinkService {
    std::string linkName;
    std::string protocol;
    int options = 0;
};

// Reads a resolver's answer (the SRV port as it arrived, byte-swapped by the
// publisher) into `out`; false when a TXT item cannot be read. Needs the
// Avahi functions (LinuxServiceManager::functions() not null).
bool TSResolvedLinkServiceFromAnswer(std::uint16_t port, const char* hostName, AvahiStringList* txt,
                                     TSResolvedLinkService& out);

class LinuxServiceManager : public TSServiceManager {
public:
    // Loads the libraries, makes the poll and the client. Throws a
    // TSException when any step fails; no manager is made then.
    LinuxServiceManager();
    ~LinuxServiceManager() override;

    int browseForLinkServices(TSENV environment, TSServiceBrowseCallback callback, const char* serviceType,
                              const char* domain, void* context, TSSERVICEREF* out) override;
    void stopBrowsingForLinkServices(TSENV environment, TSSERVICEREF reference) override;
    int resolveLinkService(TSENV environment, const char* serviceType, const char* serviceName,
                           TSServiceResolveCallback callback, void* context, TSSERVICEREF* out) override;
    void stopResolvingLinkService(TSENV environment, TSSERVICEREF reference) override;
    int registerLinkService(TSENV environment, const char* serviceType, const char* serviceName,
                            std::uint16_t port, const char* interfaceText, const char* linkName,
                            const char* protocol, int options, TSServiceRegisterCallback callback,
                            const char* domain, void* context, TSSERVICEREF* out) override;
    void unregisterLinkService(TSENV environment, TSSERVICEREF reference) override;

    // Maps an Avahi error number to a service code (700 to 705).
    int serviceErrorFromAvahi(int avahiError) const;

    // The Avahi functions this process found, or null when the libraries or
    // one of the functions are missing (looked up once per process).
    static const AvahiFunctions* functions();

private:
    void runLoopThread();
    void resetRegisteredGroups();
    void notifyBrowsersOfFailure();
    [[noreturn]] void throwAvahi(const char* text, int avahiError, bool mapState);

    // The Avahi callbacks, with Avahi's own argument types (in the source).
    friend struct LinuxServiceManagerCallbacks;

    const AvahiFunctions* f = nullptr;
    bool functionsLoaded = false;
    AvahiThreadedPoll* pollObject = nullptr;
    bool pollThreadStarted = false;
    AvahiClient* client = nullptr;
    // Written by the client callback on the poll thread, read by callers.
    std::atomic<int> clientState{0};
    std::vector<AvahiEntryGroup*> registeredGroups;
    TSMutexHandle* tableLock = nullptr;
    std::map<void*, TSServiceReferenceBase*> browseTable;
    // Every reference still started, of every kind: what the destructor
    // frees when the environment goes away with operations still running.
    std::set<TSServiceReferenceBase*> liveReferences;
};
