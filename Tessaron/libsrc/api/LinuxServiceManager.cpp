/*
 * Publishes, browses for and resolves link services by driving Avahi through function pointers
 * collected once per process. A start call builds a reference object, gives it to Avahi as user
 * data and records it in liveReferences. Avahi's callbacks turn each event they pass on into the
 * arguments of the caller's own function. A stop call looks its reference up in liveReferences
 * under the poll lock, frees the Avahi object and then deletes the reference. The poll lock guards
 * the Avahi objects; tableLock guards browseTable and is taken second where both are needed.
 */
#include "LinuxServiceManager.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "TSDLL.h"
#include "TSException.h"
#include "TSThreadsFactory.h"

namespace {

// The address of one function found at run time; null until found.
template <class Signature>
struct TSFunctionPointer {
    Signature* address = nullptr;
    // The name must be that of a function whose type is Signature, since the cast checks nothing.
    bool load(const TSDLL& library, const char* name) {
        address = reinterpret_cast<Signature*>(library.loadFunctionReference(name));
        return address != nullptr;
    }
    template <class... A>
    auto operator()(A&&... arguments) const {
        // There is no null check here, so a call needs an address that load has found.
        return address(std::forward<A>(arguments)...);
    }
};

}  // namespace

// Only headers of Avahi are compiled in: the functions themselves come from
// the libraries found at run time, so the program has no link-time tie to
// them and runs where they are missing.
struct AvahiFunctions {
// One list drives two expansions, the members below and the lookups in functions(), so a function
// added here gets both its pointer and its lookup. The first column names the local variable,
// client or common, in which functions() looks.
#define KS_AVAHI_FUNCTIONS(X)                                                                         \
    X(client, avahi_client_new)                                                                       \
    X(client, avahi_client_free)                                                                      \
    X(client, avahi_client_errno)                                                                     \
    X(client, avahi_service_browser_new)                                                              \
    X(client, avahi_service_browser_free)                                                             \
    X(client, avahi_service_resolver_new)                                                             \
    X(client, avahi_service_resolver_free)                                                            \
    X(client, avahi_entry_group_new)                                                                  \
    X(client, avahi_entry_group_free)                                                                 \
    X(client, avahi_entry_group_add_service_strlst)                                                   \
    X(client, avahi_entry_group_commit)                                                               \
    X(client, avahi_entry_group_reset)                                                                \
    X(common, avahi_strerror)                                                                         \
    X(common, avahi_string_list_add)                                                                  \
    X(common, avahi_string_list_add_pair)                                                             \
    X(common, avahi_string_list_free)                                                                 \
    X(common, avahi_string_list_find)                                                                 \
    X(common, avahi_string_list_get_pair)                                                             \
    X(common, avahi_free)                                                                             \
    X(common, avahi_alternative_service_name)                                                         \
    X(common, avahi_threaded_poll_new)                                                                \
    X(common, avahi_threaded_poll_free)                                                               \
    X(common, avahi_threaded_poll_get)                                                                \
    X(common, avahi_threaded_poll_start)                                                              \
    X(common, avahi_threaded_poll_stop)                                                               \
    X(common, avahi_threaded_poll_lock)                                                               \
    X(common, avahi_threaded_poll_unlock)
// The type comes from Avahi's own declaration. The leading :: is needed because the member has the
// same name as the function and would otherwise hide it.
#define KS_AVAHI_MEMBER(library, name) TSFunctionPointer<decltype(::name)> name;
    KS_AVAHI_FUNCTIONS(KS_AVAHI_MEMBER)
#undef KS_AVAHI_MEMBER
};

namespace {

// The names carry the ABI number, so they match the run-time libraries and need no development
// packages.
constexpr const char* kClientLibrary = "libavahi-client.so.3";
constexpr const char* kCommonLibrary = "libavahi-common.so.3";

using BrowseRef = TSServiceReference<AvahiServiceBrowser, TSServiceBrowseCallback>;
using ResolveRef = TSServiceReference<AvahiServiceResolver, TSServiceResolveCallback>;
using GroupRef = TSServiceReference<AvahiEntryGroup, TSServiceRegisterCallback>;

// The start calls and the callbacks both make the handle here, so a caller can match the handle in
// a callback with the one it got in *out.
TSSERVICEREF publicHandle(TSServiceReferenceBase* reference) { return TSServiceHandleOf(reference); }

// The poll lock held for one scope.
class PollLock {
public:
    // For callers' threads only: the poll thread already holds this lock while it runs a callback,
    // and Avahi does not mean it to be taken from there.
    PollLock(const AvahiFunctions* f, AvahiThreadedPoll* poll) : f(f), poll(poll) {
        f->avahi_threaded_poll_lock(poll);
    }
    ~PollLock() { f->avahi_threaded_poll_unlock(poll); }
    // A copy would unlock the poll a second time.
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

private:
    const AvahiFunctions* f;
    AvahiThreadedPoll* poll;
};

// Held around each use of browseTable. A stop takes the poll lock first and this one second; the
// client callback keeps the same order, because the poll thread holds the poll lock when it calls.
class TableLock {
public:
    explicit TableLock(TSMutexHandle* m) : m(m) { m->Lock(); }
    ~TableLock() { m->Unlock(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    TSMutexHandle* m;
};

}  // namespace

const AvahiFunctions* LinuxServiceManager::functions() {
    // The initialiser of a local static runs once even when several threads arrive together. Its
    // result is kept for the life of the process, null included, so a failed search is not
    // repeated. The table is not freed on success, because every manager's f points to it.
    static const AvahiFunctions* found = [] () -> const AvahiFunctions* {
        auto* table = new AvahiFunctions();
        try {
            TSDLLLoader loader;
            TSDLL client = loader.loadReferenceToLibrary(kClientLibrary);
            TSDLL common = loader.loadReferenceToLibrary(kCommonLibrary);
// The first macro argument picks the local variable client or common, and #name turns the
// identifier into the name to look up.
#define KS_AVAHI_LOAD(library, name) table->name.load(library, #name);
            KS_AVAHI_FUNCTIONS(KS_AVAHI_LOAD)
#undef KS_AVAHI_LOAD
        } catch (const TSException&) {
            // A TSException while opening a library ends with null, which the constructor turns
            // into code 13.
            delete table;
            return nullptr;
        }
        return table;
    }();
    return found;
}

// Static functions, because Avahi is a C library and cannot call members. Each gets its manager or
// reference back from userData, so that object must outlive the Avahi object it was given to. None
// of them takes a PollLock, since the poll thread already holds the lock.
struct LinuxServiceManagerCallbacks {
    static void client(AvahiClient*, AvahiClientState state, void* userData) {
        auto* m = static_cast<LinuxServiceManager*>(userData);
        // State 2 is the one in which registerLinkService goes ahead, and serviceErrorFromAvahi
        // uses it to tell 701 from 704.
        switch (state) {
        case AVAHI_CLIENT_S_REGISTERING:
            m->clientState = 1;
            // The daemon is registering its host records again, so the entries of our groups are
            // withdrawn. While the constructor is still making the client the list is empty and
            // nothing happens.
            m->resetRegisteredGroups();
            break;
        case AVAHI_CLIENT_S_RUNNING:
            m->clientState = 2;
            break;
        case AVAHI_CLIENT_S_COLLISION:
            m->clientState = 3;
            // Browsing cannot go on after a host name collision or a lost client, so the callers
            // of all browsers hear kind 3.
            m->notifyBrowsersOfFailure();
            break;
        case AVAHI_CLIENT_FAILURE:
            m->clientState = 4;
            m->notifyBrowsersOfFailure();
            break;
        case AVAHI_CLIENT_CONNECTING:
            // The same number as a failure, but the browsers hear nothing: the client is only
            // waiting for the daemon.
            m->clientState = 4;
            break;
        }
    }

    static void browse(AvahiServiceBrowser* browser, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                       const char* name, const char*, const char*, AvahiLookupResultFlags, void* userData) {
        auto* r = static_cast<BrowseRef*>(userData);
        if (browser == nullptr || r == nullptr || r->callback == nullptr) return;
        int kind = 0;
        // New gives 1, removed 2 and failed 3. The remaining events, such as the one for an
        // exhausted cache, concern no single service and are dropped. Avahi gives no name with a
        // failure, so the caller's function must accept a null name with kind 3.
        switch (event) {
        case AVAHI_BROWSER_NEW: kind = 1; break;
        case AVAHI_BROWSER_REMOVE: kind = 2; break;
        case AVAHI_BROWSER_FAILURE: kind = 3; break;
        default: return;
        }
        r->typedCallback()(r->environment, publicHandle(r), kind, name, r->context);
    }

    // The value of a TXT item as a text; false when the item is absent, has
    // no "=" (no value at all), or cannot be read.
    static bool txtValue(const AvahiFunctions* f, AvahiStringList* txt, const char* key, std::string& out,
                         bool& failed) {
        AvahiStringList* item = f->avahi_string_list_find(txt, key);
        if (item == nullptr) return false;
        char* k = nullptr;
        char* v = nullptr;
        size_t size = 0;
        // An item without "=" succeeds here and leaves v null; a negative result means that the
        // item could not be split. Only the second sets failed, which lets the caller tell
        // "absent" from "unreadable".
        if (f->avahi_string_list_get_pair(item, &k, &v, &size) < 0) {
            failed = true;
            return false;
        }
        const bool present = v != nullptr;
        // The size is used and not a terminating zero, because a TXT value may itself hold zero
        // bytes.
        if (present) out.assign(v, size);
        // Both texts came from Avahi's allocator, so they go back through avahi_free and not
        // through free.
        f->avahi_free(k);
        f->avahi_free(v);
        return present;
    }

    static void resolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                        const char* name, const char*, const char*, const char* hostName, const AvahiAddress*,
                        uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userData) {
        auto* r = static_cast<ResolveRef*>(userData);
        // A resolver's failure event ends here: the caller's function hears only of services that
        // were found.
        if (r == nullptr || event != AVAHI_RESOLVER_FOUND || r->callback == nullptr) return;
        TSResolvedLinkService found;
        // An answer with an unreadable TXT item is dropped without a callback.
        if (!TSResolvedLinkServiceFromAnswer(port, hostName, txt, found)) return;
        // The link name and protocol live in the local variable found, so the receiver must copy
        // them if it needs them after it returns.
        r->typedCallback()(r->environment, publicHandle(r), name, found.linkName.c_str(), found.protocol.c_str(),
                           found.options, r->context);
    }

    static void group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userData) {
        auto* r = static_cast<GroupRef*>(userData);
        if (g == nullptr || r == nullptr || r->callback == nullptr) return;
        // Established gives 1 and failure 5. Other states, such as the uncommitted one of a new
        // group, return without a call.
        int kind = 0;
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
            kind = 1;
        else if (state == AVAHI_ENTRY_GROUP_FAILURE)
            kind = 5;
        else
            return;
        // This is the name the group was made with. After a collision it is the alternative name,
        // so it can differ from the one the caller asked for.
        r->typedCallback()(r->environment, publicHandle(r), kind, r->serviceName.c_str(), r->context);
    }
};

bool TSResolvedLinkServiceFromAnswer(std::uint16_t port, const char* hostName, AvahiStringList* txt,
                                     TSResolvedLinkService& out) {
    const AvahiFunctions* f = LinuxServiceManager::functions();
    if (f == nullptr) return false;
    // Publishers put the port into the SRV record with its two bytes
    // exchanged (peers rely on it), so it is exchanged back here.
    const std::uint16_t hostPort = static_cast<std::uint16_t>((port >> 8) | (port << 8));
    // For example, an arriving 34835 (0x8813) has become 5000 (0x1388) by now, and the text starts
    // as "5000".
    std::string fromRecord = std::to_string(hostPort);
    std::string interfaceText, optionsText;
    bool failed = false;
    // The "interface" item wins over the host name: port 5000 with the item "myhost" gives
    // "5000@myhost". With neither of them the text stays the bare port.
    if (LinuxServiceManagerCallbacks::txtValue(f, txt, "interface", interfaceText, failed))
        fromRecord += "@" + interfaceText;
    else if (hostName != nullptr)
        fromRecord += std::string("@") + hostName;
    out.options = 0;
    // A missing item leaves 0, and strtol also gives 0 for a text that does not start with a
    // number.
    if (LinuxServiceManagerCallbacks::txtValue(f, txt, "options", optionsText, failed))
        out.options = static_cast<int>(std::strtol(optionsText.c_str(), nullptr, 10));
    out.protocol.clear();
    LinuxServiceManagerCallbacks::txtValue(f, txt, "protocol", out.protocol, failed);
    // An empty "linkname" item still counts as present; the text built above is used only when the
    // item is absent, has no value or cannot be read.
    if (!LinuxServiceManagerCallbacks::txtValue(f, txt, "linkname", out.linkName, failed)) out.linkName = fromRecord;
    // The flag gathers the result of all the reads above, so one unreadable item rejects the
    // answer even though the other fields have been filled.
    return !failed;
}

// A constructor that throws gets no destructor call, so each later step releases what the earlier
// ones made before it throws.
LinuxServiceManager::LinuxServiceManager() {
    f = functions();
    if (f == nullptr)
        TS_THROW("LinuxServiceManager::LinuxServiceManager unable to load the Avahi client libraries", 13, 0);
    functionsLoaded = true;
    // The poll is only made here; its thread starts with the first operation, in runLoopThread.
    pollObject = f->avahi_threaded_poll_new();
    if (pollObject == nullptr)
        TS_THROW("LinuxServiceManager::LinuxServiceManager unable to allocate new pollObject.", 5, 0);
    // The mutex must exist before the client does: avahi_client_new may run the client callback
    // before it returns, and that callback takes tableLock in its failure states.
    tableLock = TSThreadsFactory().createMutexHandle(1, false);
    if (tableLock == nullptr) {
        f->avahi_threaded_poll_free(pollObject);
        TS_THROW("LinuxServiceManager::LinuxServiceManager unable to create mutex handle", 4, 0);
    }
    int error = 0;
    // With AVAHI_CLIENT_NO_FAIL a client is made even while the daemon is not running. It then
    // waits in the connecting state, clientState becomes 4, and the constructor still succeeds.
    client = f->avahi_client_new(f->avahi_threaded_poll_get(pollObject),
                                 static_cast<AvahiClientFlags>(AVAHI_CLIENT_IGNORE_USER_CONFIG | AVAHI_CLIENT_NO_FAIL),
                                 &LinuxServiceManagerCallbacks::client, this, &error);
    if (client == nullptr || error != 0) {
        if (client != nullptr) f->avahi_client_free(client);
        client = nullptr;
        f->avahi_threaded_poll_free(pollObject);
        delete tableLock;
        // The text depends on the number alone, so it can be asked for after the client and the
        // poll are gone.
        const char* text = f->avahi_strerror(error);
        std::string message = "LinuxServiceManager::LinuxServiceManager unable to allocate new client object: ";
        if (text != nullptr) message += text;
        TS_THROW(TSString(message.c_str()), 4, serviceErrorFromAvahi(error));
    }
}

// Operations that callers have not stopped end here too. Their references are deleted, so the
// handles must not be used afterwards.
LinuxServiceManager::~LinuxServiceManager() {
    // Order matters: with the poll thread stopped no callback can run, so
    // the groups, browsers and resolvers can go, then the client, and the
    // poll last, since the client's watches live in it.
    if (pollThreadStarted) {
        // Called without the poll lock, because it waits for the poll thread to end and that
        // thread needs the lock to finish.
        f->avahi_threaded_poll_stop(pollObject);
        pollThreadStarted = false;
    }
    {
        TableLock lock(tableLock);
        browseTable.clear();
    }
    // Groups are freed through this list, which is why the loop below deletes a GroupRef without
    // touching its handle.
    for (AvahiEntryGroup* g : registeredGroups) f->avahi_entry_group_free(g);
    registeredGroups.clear();
    for (TSServiceReferenceBase* r : liveReferences) {
        // The set holds references of every kind, and the kind decides which Avahi function frees
        // the handle.
        if (auto* b = dynamic_cast<BrowseRef*>(r)) {
            if (b->handle != nullptr) f->avahi_service_browser_free(b->typedHandle());
        } else if (auto* s = dynamic_cast<ResolveRef*>(r)) {
            if (s->handle != nullptr) f->avahi_service_resolver_free(s->typedHandle());
        }
        // The Avahi object goes first, since it holds this reference as its user data.
        delete r;
    }
    liveReferences.clear();
    if (client != nullptr) f->avahi_client_free(client);
    f->avahi_threaded_poll_free(pollObject);
    delete tableLock;
}

int LinuxServiceManager::serviceErrorFromAvahi(int avahiError) const {
    switch (avahiError) {
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME: return 700;
    // One Avahi error gives two codes: 701 while the client is running, 704 when the client's own
    // state explains the refusal.
    case AVAHI_ERR_BAD_STATE: return clientState == 2 ? 701 : 704;
    case AVAHI_ERR_INVALID_FLAGS: return 702;
    case AVAHI_ERR_COLLISION: return 703;
    default: return 705;
    }
}

// The error number is passed in, not read from the client here, so that browsing and resolving can
// fetch it while they still hold the poll lock. With mapState false the code is 705 whatever the
// error.
void LinuxServiceManager::throwAvahi(const char* text, int avahiError, bool mapState) {
    const char* reason = f->avahi_strerror(avahiError);
    std::string message = text;
    if (reason != nullptr) message += reason;
    TS_THROW(TSString(message.c_str()), 4, mapState ? serviceErrorFromAvahi(avahiError) : 705);
}

// Called by each operation that needs callbacks. The flag makes the calls after the first do
// nothing and tells the destructor whether there is a thread to stop.
void LinuxServiceManager::runLoopThread() {
    if (pollThreadStarted) return;
    const int result = f->avahi_threaded_poll_start(pollObject);
    if (result != 0) TS_THROW("LinuxServiceManager::runLoopThread unable to start poll thread", 4, result);
    pollThreadStarted = true;
}

// Only the entries are withdrawn: the groups stay in the list and their references stay live, so a
// caller can still unregister them.
void LinuxServiceManager::resetRegisteredGroups() {
    for (AvahiEntryGroup* g : registeredGroups) f->avahi_entry_group_reset(g);
}

void LinuxServiceManager::notifyBrowsersOfFailure() {
    TableLock lock(tableLock);
    // The loop walks a copy, so a change to browseTable during a callback cannot invalidate its
    // iterators.
    const auto copy = browseTable;
    for (const auto& [browser, reference] : copy) {
        auto* r = static_cast<BrowseRef*>(reference);
        // The failure concerns the whole browser, so there is no service name to give.
        if (r->callback != nullptr) r->typedCallback()(r->environment, publicHandle(r), 3, nullptr, r->context);
    }
}

int LinuxServiceManager::browseForLinkServices(TSENV environment, TSServiceBrowseCallback callback,
                                               const char* serviceType, const char* domain, void* context,
                                               TSSERVICEREF* out) {
    const TSString type = fullServiceType(serviceType);
    if (!functionsLoaded) return 57;
    runLoopThread();
    // Filled in before Avahi sees it, because every callback of this browser gets it as user data.
    auto* r = new BrowseRef();
    r->environment = environment;
    r->serviceType = type;
    r->callback = reinterpret_cast<void*>(callback);
    r->context = context;
    r->manager = this;
    AvahiServiceBrowser* browser = nullptr;
    int error = 0;
    {
        PollLock lock(f, pollObject);
        // Unspecified interface and protocol mean all of them, so Avahi can announce one service
        // several times, once for each pair. The browse callback drops both arguments, and the
        // caller sees repeated names.
        browser = f->avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), domain,
                                               static_cast<AvahiLookupFlags>(0), &LinuxServiceManagerCallbacks::browse,
                                               r);
        if (browser == nullptr) {
            // Read under the lock, before another call on the same client can replace it.
            error = f->avahi_client_errno(client);
        } else {
            // Entered while the poll lock is held, so the reference is
            // complete before its first callback can run.
            r->handle = browser;
            liveReferences.insert(r);
            TableLock table(tableLock);
            // Keyed by the Avahi browser, which is also what a stop uses to erase the entry.
            browseTable[browser] = r;
        }
    }
    if (browser == nullptr) {
        delete r;
        throwAvahi("LinuxServiceManager::browseForLinkServices caught an exception from avahi_service_browser_new: ",
                   error, true);
    }
    // The lock is free by now, so a callback may run before this line. The caller's function
    // should use the handle in its arguments and not rely on *out. With a null out the browser
    // runs until the manager is destroyed.
    if (out != nullptr) *out = publicHandle(r);
    return 0;
}

void LinuxServiceManager::stopBrowsingForLinkServices(TSENV, TSSERVICEREF reference) {
    TSServiceReferenceBase* base = TSServiceReferenceOf(reference);
    if (base == nullptr || !functionsLoaded) return;
    BrowseRef* r = nullptr;
    {
        // The set is asked by address before dynamic_cast looks at the object, so the cast reads
        // only a reference that is still held. A handle of another kind gives null and is ignored.
        PollLock lock(f, pollObject);
        // Only a reference this manager still holds, and of this kind.
        if (liveReferences.count(base) == 0 || (r = dynamic_cast<BrowseRef*>(base)) == nullptr) return;
        // Erased under the same lock as the check, so of two threads that stop the same handle
        // only one gets as far as the delete.
        liveReferences.erase(base);
        if (r->handle != nullptr) {
            {
                TableLock table(tableLock);
                // Taken out before the browser is freed, so notifyBrowsersOfFailure cannot come
                // upon a reference that is about to go.
                browseTable.erase(r->handle);
            }
            f->avahi_service_browser_free(r->typedHandle());
        }
    }
    // The lock is no longer needed: with the browser freed, no callback can be given this
    // reference.
    delete r;
}

int LinuxServiceManager::resolveLinkService(TSENV environment, const char* serviceType, const char* serviceName,
                                            TSServiceResolveCallback callback, void* context, TSSERVICEREF* out) {
    const TSString type = fullServiceType(serviceType);
    // Unlike browsing, resolving insists on a place for the handle, without which the caller could
    // not stop it.
    if (serviceName == nullptr || out == nullptr || environment == nullptr) return -1;
    if (!functionsLoaded) return 57;
    runLoopThread();
    auto* r = new ResolveRef();
    r->environment = environment;
    r->serviceType = type;
    r->callback = reinterpret_cast<void*>(callback);
    r->context = context;
    r->manager = this;
    AvahiServiceResolver* resolver = nullptr;
    int error = 0;
    {
        PollLock lock(f, pollObject);
        // The two protocol arguments are the one to query over and the address family wanted; both
        // are left open. The resolve callback ignores the address and works from the host name.
        resolver = f->avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceName,
                                                 type.c_str(), nullptr, AVAHI_PROTO_UNSPEC,
                                                 static_cast<AvahiLookupFlags>(0),
                                                 &LinuxServiceManagerCallbacks::resolve, r);
        if (resolver == nullptr) {
            error = f->avahi_client_errno(client);
        } else {
            // Set under the lock, so the first callback finds the reference recorded. There is no
            // entry in browseTable, because a client failure is announced to browsers only.
            r->handle = resolver;
            liveReferences.insert(r);
        }
    }
    if (resolver == nullptr) {
        delete r;
        throwAvahi("LinuxServiceManager::resolveLinkService caught an error from avahi_service_resolver_new: ",
                   error, true);
    }
    *out = publicHandle(r);
    return 0;
}

// Works as stopBrowsingForLinkServices does, without the table of browsers.
void LinuxServiceManager::stopResolvingLinkService(TSENV, TSSERVICEREF reference) {
    TSServiceReferenceBase* base = TSServiceReferenceOf(reference);
    if (base == nullptr || !functionsLoaded) return;
    ResolveRef* r = nullptr;
    {
        PollLock lock(f, pollObject);
        // Only a reference this manager still holds, and of this kind.
        if (liveReferences.count(base) == 0 || (r = dynamic_cast<ResolveRef*>(base)) == nullptr) return;
        liveReferences.erase(base);
        if (r->handle != nullptr) f->avahi_service_resolver_free(r->typedHandle());
    }
    delete r;
}

// Makes a group, builds the TXT list, adds the service and commits. Until the commit succeeds,
// releaseGroup undoes the group and its reference; after it they belong to registeredGroups and
// liveReferences. When the name is taken, the method calls itself with another name.
int LinuxServiceManager::registerLinkService(TSENV environment, const char* serviceType, const char* serviceName,
                                             std::uint16_t port, const char* interfaceText, const char* linkName,
                                             const char* protocol, int options, TSServiceRegisterCallback callback,
                                             const char* domain, void* context, TSSERVICEREF* out) {
    const TSString type = fullServiceType(serviceType);
    if (serviceName == nullptr || out == nullptr || environment == nullptr) return -1;
    // Publishing needs a running client, so every other client state gives 57 before anything is
    // made.
    if (!functionsLoaded || clientState != 2) return 57;
    auto* r = new GroupRef();
    // Filled before the group exists: its callback may run on the poll
    // thread as soon as it does.
    r->environment = environment;
    r->serviceType = type;
    r->serviceName = serviceName;
    r->callback = reinterpret_cast<void*>(callback);
    r->context = context;
    r->manager = this;
    AvahiEntryGroup* group = nullptr;
    {
        PollLock lock(f, pollObject);
        group = f->avahi_entry_group_new(client, &LinuxServiceManagerCallbacks::group, r);
    }
    if (group == nullptr) {
        delete r;
        throwAvahi("LinuxServiceManager::registerLinkService caught an exception from avahi_entry_group_new: ",
                   f->avahi_client_errno(client), true);
    }
    // The group goes before the reference it holds as user data. This takes the poll lock itself,
    // so it must not be called while a PollLock is held.
    auto releaseGroup = [&] {
        {
            PollLock lock(f, pollObject);
            f->avahi_entry_group_free(group);
        }
        delete r;
    };
    runLoopThread();

    // A null list is Avahi's empty list, so this makes the first item. A null result means that
    // memory ran out, hence code 8.
    AvahiStringList* txt = f->avahi_string_list_add(nullptr, "startOfList");
    if (txt == nullptr) {
        releaseGroup();
        return 8;
    }
    // This text and link are named variables because pairs below keeps only pointers into them.
    const std::string optionsText = std::to_string(options);
    std::string link;
    if (linkName != nullptr) {
        link = linkName;
    } else {
        // The port is in its own byte order here: 5000 with the interface "myhost" gives
        // "5000@myhost", the same text a resolver builds from an answer without "linkname".
        link = std::to_string(port);
        if (interfaceText != nullptr) link += std::string("@") + interfaceText;
    }
    const char* protocolText = protocol != nullptr ? protocol : "TCPIP";
    std::pair<const char*, const char*> pairs[] = {{"options", optionsText.c_str()},
                                                   {"interface", interfaceText},
                                                   {"protocol", protocolText},
                                                   {"linkname", link.c_str()}};
    for (const auto& [key, value] : pairs) {
        // Only the interface text can be null at this point; the other three have been given
        // values above.
        if (value == nullptr) continue;
        // The new item becomes the head of the list, so txt must follow the returned pointer. When
        // null comes back, the old list is still ours to free.
        AvahiStringList* grown = f->avahi_string_list_add_pair(txt, key, value);
        if (grown == nullptr) {
            f->avahi_string_list_free(txt);
            releaseGroup();
            TS_THROW("avahi_string_list_add_pair returned a null value in LinuxServiceManager::registerLinkService", 4, 0);
        }
        txt = grown;
    }

    // The SRV record carries the port with its bytes exchanged: peers
    // publish and read it that way, and every record carries "linkname".
    const std::uint16_t swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
    // For port 5000 (0x1388) the value handed to Avahi is 34835 (0x8813).
    int added = 0;
    {
        PollLock lock(f, pollObject);
        added = f->avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        static_cast<AvahiPublishFlags>(0), serviceName, type.c_str(),
                                                        domain, nullptr, swapped, txt);
    }
    // Avahi has put the items into its own message, so the list ends here whatever the result.
    f->avahi_string_list_free(txt);
    // The group and its reference are given up first, because the nested call makes its own pair
    // for the new name.
    if (added == AVAHI_ERR_COLLISION) {
        releaseGroup();
        // Avahi turns "Name" into "Name #2" and that into "Name #3", so repeated collisions move
        // on to fresh names.
        char* alternative = f->avahi_alternative_service_name(serviceName);
        if (alternative == nullptr)
            TS_THROW("avahi_alternative_service_name failed in LinuxServiceManager::registerLinkService", 4, 0);
        int result = 0;
        try {
            // The service type goes in as the caller gave it, since the nested call completes it
            // again. The link name is unchanged too: only the service name differs. The nested
            // call also fills *out.
            result = registerLinkService(environment, serviceType, alternative, port, interfaceText, linkName,
                                         protocol, options, callback, domain, context, out);
        } catch (...) {
            // The name must last through the nested call and be freed on both ways out of it.
            f->avahi_free(alternative);
            throw;
        }
        f->avahi_free(alternative);
        return result;
    }
    if (added != 0) {
        releaseGroup();
        TS_THROW("avahi_entry_group_add_service_strlst failed in LinuxServiceManager::registerLinkService", 4,
                serviceErrorFromAvahi(added));
    }
    {
        // The commit and the bookkeeping share one lock, so a callback on the poll thread waits
        // until the handle is set. Clearing group marks that it has a new owner and skips the
        // release below.
        PollLock lock(f, pollObject);
        if (f->avahi_entry_group_commit(group) == 0) {
            r->handle = group;
            registeredGroups.push_back(group);
            liveReferences.insert(r);
            group = nullptr;
        }
    }
    if (group != nullptr) {
        releaseGroup();
        TS_THROW("avahi_entry_group_commit failed in LinuxServiceManager::registerLinkService", 4, 0);
    }
    *out = publicHandle(r);
    return 0;
}

void LinuxServiceManager::unregisterLinkService(TSENV, TSSERVICEREF reference) {
    TSServiceReferenceBase* base = TSServiceReferenceOf(reference);
    if (base == nullptr || !functionsLoaded) return;
    GroupRef* r = nullptr;
    {
        PollLock lock(f, pollObject);
        // Only a reference this manager still holds, and of this kind.
        if (liveReferences.count(base) == 0 || (r = dynamic_cast<GroupRef*>(base)) == nullptr) return;
        // From here on a second call with the same handle finds nothing and returns.
        liveReferences.erase(base);
        for (auto it = registeredGroups.begin(); it != registeredGroups.end(); ++it)
            if (*it == r->handle) {
                // The group must leave the list before it is freed; otherwise the next reset, or
                // the destructor, would use a freed group.
                registeredGroups.erase(it);
                break;
            }
        if (r->handle != nullptr) f->avahi_entry_group_free(r->typedHandle());
    }
    delete r;
}
