/*
 * Builds and tears down the library's environments and keeps the process-wide state they share.
 * construct, reached through TSConstructEnvironment, works under the global lock and records undo
 * steps as it goes, so a failure unwinds what was already made. TSTearDownEnvironment closes the
 * links first, then releases the codec, tables and worlds they relied on, and deletes the object
 * near the end. The first environment also starts the intra-process globals and the SIGCHLD
 * handling, and the last one ends the shared parts; environmentCount decides which environment is
 * first or last.
 */
#include "TSEnvironment.h"
#include "TSServiceManager.h"
#include "TSServiceRegistrations.h"
#include "TSReadyParallelEnv.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "TSApiFrame.h"
#include "TSBuiltinWorlds.h"
#include "TSCodeTable.h"
#include "TSConvertNumbers.h"
#include "TSDialogs.h"
#include "TSInterfaceList.h"
#include "TSLinkLifecycle.h"
#include "TSPthreadMutexHandle.h"
#include "TSStringDictionary.h"
#include "TSThreadModule.h"

namespace {

// Process-wide state of the link library. The environment count and the
// first/last decisions change only under the global environment mutex.
int environmentCount = 0;
// Counts constructed ts_environment objects, while environmentCount counts finished environments.
// The step from 0 to 1 creates the process manager and the step back to 0 deletes it.
std::atomic<int> environmentObjects{0};
std::atomic<TSProcessManager*> processManager{nullptr};
// The hooks in place before the first environment took the library over:
// they come back when the last one goes.
TSMallocFunction hooksBeforeFirstAllocate = nullptr;
TSFreeFunction hooksBeforeFirstRelease = nullptr;

// Steps to undo, run in reverse when a construction fails half-way.
class Undo {
public:
    void add(std::function<void()> step) { steps.push_back(std::move(step)); }
    void run() noexcept {
        // The last step runs first, since later pieces depend on earlier ones: the link set goes
        // before the environment that was given to it.
        for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
            try {
                (*step)();
            } catch (...) {
                // Undoing goes on: one step that cannot be undone must not
                // leave the later ones (threads, handlers, hooks) in place.
            }
        }
        steps.clear();
    }
    // For the successful end: the pieces now belong to the environment, and TSTearDownEnvironment
    // takes them down.
    void keep() { steps.clear(); }

private:
    std::vector<std::function<void()>> steps;
};

class GlobalLock {
public:
    GlobalLock() { TSGlobalEnvironmentMutex().Lock(); }
    ~GlobalLock() { TSGlobalEnvironmentMutex().Unlock(); }
};

}  // namespace

namespace {

// The dictionary registries' recursive lock seen as a TSMutexHandle: one
// process-wide lock guards the environments and the dictionaries, so no
// teardown can ever wait on the two in opposite orders.
class TSDictionaryLockHandle : public TSMutexHandle {
public:
    bool Lock() override {
        TSDictionaryLock().lock();
        return true;
    }
    bool Unlock() override {
        TSDictionaryLock().unlock();
        return true;
    }
};

}  // namespace

TSMutexHandle& TSGlobalEnvironmentMutex() {
    // Never deleted: it must outlive every environment and every change of
    // the allocation hooks, and the lock it stands for lives as long.
    static TSDictionaryLockHandle handle;
    return handle;
}

// Made on first use and never deleted. construct calls this once just to have the mutex in place
// before an environment is handed out.
TSMutexHandle& TSHandshakeTableMutex() {
    static TSMutexHandle* mutex = new TSPthreadMutexHandle(false);
    return *mutex;
}

// Counts only finished environments. construct holds the same lock from start to end, so one being
// built in another thread is waited for.
int TSEnvironmentCount() {
    GlobalLock hold;
    return environmentCount;
}

TSProcessManager* TSProcessManagerOf() { return processManager.load(); }

const char* ts_lookup_error_message(const ts_environment* environment, std::int64_t number) {
    if (environment == nullptr)
        return nullptr;
    if (const char* text = ts_code_table_text(environment->errorTable, number))
        return text;
    return TSLinkErrorText(number);
}

ts_environment::ts_environment() {
    deviceManager = TSDeviceManager::create();
    if (deviceManager.isEmpty())
        throw std::bad_alloc();
    signalHandlers = new TSSignalHandlerManager;
    bool counted = false;
    try {
        loopbackMutex = TSCreateMutexHandle(1);
        if (loopbackMutex == nullptr)
            TS_THROW("Unable to create the loopback mutex.", kTSErrorSyncObject, 0);
        counted = true;
        // fetch_add gives the count before the addition, so 0 means that this is the first object.
        if (environmentObjects.fetch_add(1) == 0)
            processManager.store(new TSProcessManager);
    } catch (...) {
        // An object that was never made must not stay counted: the next
        // environment would take itself for a later one and go without a
        // process manager.
        if (counted)
            environmentObjects.fetch_sub(1);
        // C++ does not run the destructor of an object whose constructor throws, so what was made
        // by new is freed here.
        delete loopbackMutex;
        delete signalHandlers;
        throw;
    }
}

ts_environment::~ts_environment() {
    // The pointer is exchanged for null before the delete, so from then on TSProcessManagerOf
    // gives null and not a deleted manager.
    if (environmentObjects.fetch_sub(1) == 1)
        delete processManager.exchange(nullptr);
    delete loopbackMutex;
    delete signalHandlers;
    deviceManager.release();
}

namespace {

ts_environment* construct(TSEnvironmentParameters& parameters) {
    // Held until the return, so the undo steps also run under the lock and no second thread can
    // take itself for the first environment meanwhile.
    GlobalLock hold;
    Undo undo;
    const bool first = environmentCount == 0;
    // Each failure has to leave through here: Undo has no destructor that would run its steps.
    auto fail = [&](int error) -> ts_environment* {
        undo.run();
        parameters.lastError = error;
        return nullptr;
    };

    TSMallocFunction earlierAllocate = TSGetMallocHook();
    TSFreeFunction earlierRelease = TSGetFreeHook();
    // The hooks are replaced before the first object is made, and only when both functions are
    // given. The earlier pair was read before that, so the undo step can put it back.
    if (parameters.alloc != nullptr && parameters.dealloc != nullptr) {
        TSSetMemoryHooks(parameters.alloc, parameters.dealloc);
        undo.add([=] { TSSetMemoryHooks(earlierAllocate, earlierRelease); });
    }
    TSMallocFunction allocate = parameters.alloc != nullptr ? parameters.alloc : TSGetMallocHook();
    TSFreeFunction release = parameters.dealloc != nullptr ? parameters.dealloc : TSGetFreeHook();

    ts_environment* environment = nullptr;
    try {
        environment = new ts_environment;
    } catch (...) {
        return fail(kTSErrorEnvironmentObject);
    }
    undo.add([=] { delete environment; });
    environment->makeLinksThreadSafe = parameters.makeLinksThreadSafe;
    environment->alloc = allocate;
    environment->dealloc = release;
    environment->apiRevision = parameters.apiRevision;

    try {
        environment->linkSet = TSLink_globals::create(environment, allocate, release);
    } catch (...) {
    }
    if (environment->linkSet == nullptr)
        return fail(kTSErrorMemory);
    undo.add([=] { TSLink_globals::destroy(environment->linkSet); });

    bool threadsUp = false;
    try {
        threadsUp = TSInitializeThreadModule();
    } catch (...) {
    }
    // The undo step is added before the result is tested, so a start that failed half-way is taken
    // down too. Only the first environment adds it, because a later one would stop the module the
    // others still use.
    if (first)
        undo.add([] { TSDeinitializeThreadModule(); });
    if (!threadsUp)
        return fail(kTSErrorSyncObject);

    if (first) {
        bool started = false;
        try {
            started = TSStartIntraProcessGlobals() != 0;
        } catch (...) {
        }
        undo.add([] { TSStopIntraProcessGlobals(); });
        if (!started)
            return fail(kTSErrorEnvironmentObject);
    }

    try {
        // With bit 0 set, no worlds are registered here and the signal dispositions stay as they
        // are. The first environment still installs the SIGCHLD handler below.
        if ((parameters.options & 1) == 0) {
            TSDeviceManager* devices = environment->deviceManager.get();
            undo.add([=] { devices->destroyWorlds(); });
            devices->registerBuiltinWorlds();
            if (TSRegisterTestWorlds != nullptr)
                TSRegisterTestWorlds(*devices);
            devices->loadSignalHandlers(*environment->signalHandlers);
            TSSignalHandlerDispositionSet earlierSet = TSSignalHandlerManager::dispositionSet();
            TSSignalHandlerManager::setDispositionSet(parameters.signalDispositions);
            undo.add([=] { TSSignalHandlerManager::setDispositionSet(earlierSet); });
        }
        if (first) {
            TSSignalHandlerManager* signals = environment->signalHandlers;
            // Recorded before the handler is added, so a failure between the two calls is undone
            // as well.
            undo.add([=] {
                signals->removeFunctionHandler(SIGCHLD, &TSProcessManager::childSignalHandler);
                signals->stopHandlingSignals();
            });
            signals->addFunctionHandler(SIGCHLD, &TSProcessManager::childSignalHandler, false);
            signals->startHandlingSignals();
        } else if ((parameters.options & 1) == 0) {
            environment->signalHandlers->startHandlingSignals();
        }
    } catch (...) {
        return fail(kTSErrorEnvironmentObject);
    }

    try {
        TSFeatureRecord& offer = environment->localFeatures;
        offer.features = 0xf0000;
        offer.level = offer.levelCopy = 6;
        offer.numberConverter = TSConvertNumbers;
        std::int64_t nameSize = sizeof environment->formatNameBuffer;
        TSConvertNumbers(0, environment->formatNameBuffer, offer.tokenSet.words, &nameSize);
        offer.runKinds = offer.tokenSet;  // every kind it reads, it also reads as a run
        // The last byte is forced to zero before the copy, because the name is used as a text in
        // the format lookup below.
        environment->formatNameBuffer[sizeof environment->formatNameBuffer - 1] = '\0';
        std::memcpy(offer.numericsId, environment->formatNameBuffer,
                    sizeof environment->formatNameBuffer);

        std::int64_t stampLength = sizeof environment->codecName - 1;
        offer.codec = TSTextCodecCreate(allocate, release, &offer.codecInterface, &offer.encodingSet,
                                        environment->codecName, &stampLength);
        if (offer.codec == nullptr)
            return fail(kTSErrorMemory);
        // offer is a reference, so capturing it by value gives the step its own copy of the
        // record. The step must therefore be added after the codec and its interface have been
        // filled in.
        undo.add([=] {
            offer.codecInterface(offer.codec, TSTextCodecDestroy, nullptr, nullptr, nullptr);
        });
        // The caller's choice replaces the set passed to TSTextCodecCreate, so it has to come
        // after that call.
        if (parameters.textEncodingSetGiven != 0) {
            std::uint8_t flags = static_cast<std::uint8_t>(parameters.textEncodingSet);
            TSTextEncodingSet chosen{};
            if (TSTextEncodingFlagsToSet(&flags, &chosen) == 0)
                return fail(kTSErrorResource);
            offer.encodingSet = chosen;
        }

        environment->errorTable = ts_code_table_create(kTSCodeTableErrors, allocate, release);
        if (environment->errorTable == nullptr)
            return fail(kTSErrorMemory);
        undo.add([=] { ts_code_table_release(environment->errorTable); });
        environment->packetHeadTable = ts_code_table_create(kTSCodeTablePacketHeads, allocate, release);
        if (environment->packetHeadTable == nullptr)
            return fail(kTSErrorMemory);
        undo.add([=] { ts_code_table_release(environment->packetHeadTable); });

        TSHandshakeTableMutex();
        TSInstallBuiltinDialogs(environment);

        environment->pool = TSMemoryPool::create();
        environment->ready = readyParallelEnv::create();
        if (environment->ready == nullptr)
            return fail(kTSErrorMemory);
        undo.add([=] {
            readyParallelEnv::dispose(environment->ready);
            environment->ready = nullptr;
        });
        environment->formatMutex = TSCreateMutexHandle(1);
        if (environment->formatMutex == nullptr)
            return fail(kTSErrorSyncObject);
        undo.add([=] { delete environment->formatMutex; });
        environment->formatMap = TSNumericFormatMap::create(allocate, release);
        if (environment->formatMap == nullptr)
            return fail(kTSErrorMemory);
        undo.add([=] { TSNumericFormatMap::destroy(environment->formatMap); });
        // A lookup, never an insertion: an unknown local format is a build
        // fault and must not turn into an empty row that links then use.
        environment->localFormatRow =
            TSNumericFormatMap::lookup(environment->formatMap, environment->formatNameBuffer);
        if (environment->localFormatRow == nullptr)
            return fail(kTSErrorResource);
    } catch (...) {
        return fail(TSErrorOfCurrentException());
    }

    // Only the first environment saves the earlier hooks. For a later one they may be the hooks of
    // an environment before it, which must not be what comes back at the end.
    if (first) {
        hooksBeforeFirstAllocate = earlierAllocate;
        hooksBeforeFirstRelease = earlierRelease;
    }
    // Counted last, so a failed construction does not change the count and the next attempt after
    // a failed first one is again the first.
    ++environmentCount;
    undo.keep();
    return environment;
}

}  // namespace

void TSTearDownEnvironment(ts_environment* environment) {
    if (environment == nullptr || environment->linkSet == nullptr)
        return;
    // A forked child's copy: its links, worlds, threads and names are the
    // parent's (see TSCloseLink); the child lets go of it without a word.
    if (environment->madeBy != TSCurrentProcessId())
        return;
    GlobalLock hold;
    TSLink_globals* links = environment->linkSet;
    for (;;) {
        TSLINK next;
        {
            // setLock is a plain mutex and is released before TSCloseLink. That call has to take
            // the link out of openLinks, otherwise the loop would not end; the list is read anew
            // each time.
            std::lock_guard<std::mutex> lock(links->setLock);
            if (links->openLinks.empty())
                break;
            next = links->openLinks.begin()->second;
        }
        TSCloseLink(next);
    }
    TSLink_globals::destroy(links);
    environment->linkSet = nullptr;
    // After the links, whose close withdraws their published services.
    TSServiceRegistrations::forgetEnvironment(environment);
    delete environment->serviceManager;
    environment->serviceManager = nullptr;
    TSFeatureRecord& offer = environment->localFeatures;
    // Activated links were given this codec, so it may go only after they are closed.
    offer.codecInterface(offer.codec, TSTextCodecDestroy, nullptr, nullptr, nullptr);
    ts_code_table_release(environment->packetHeadTable);
    ts_code_table_release(environment->errorTable);
    environment->packetHeadTable = environment->errorTable = nullptr;

    // The last environment also ends the record-manager thread: told now,
    // it ends while the worlds stop theirs, and the join below finds it done.
    if (environmentCount == 1)
        TSRequestRecordManagerStop();
    environment->deviceManager->destroyWorlds();
    // Kept in a local, because it is still needed after the environment has been deleted.
    const bool last = --environmentCount == 0;
    if (last) {
        TSDeinitializeThreadModule();
        TSStopIntraProcessGlobals();
        environment->signalHandlers->removeFunctionHandler(SIGCHLD,
                                                           &TSProcessManager::childSignalHandler);
        environment->signalHandlers->stopHandlingSignals();
        // The manager is only told to stop watching here; the destructor of the last environment
        // object deletes it.
        if (TSProcessManager* manager = processManager.load())
            manager->stopWatchingProcesses();
    }
    ts_interface_list_dispose(environment->interfaces);
    readyParallelEnv::dispose(environment->ready);
    environment->ready = nullptr;
    TSNumericFormatMap::destroy(environment->formatMap);
    delete environment->formatMutex;
    delete environment;
    // Last of all, so the releases above still go through the hooks that were in force until now.
    if (last)
        TSSetMemoryHooks(hooksBeforeFirstAllocate, hooksBeforeFirstRelease);
}

extern "C" {

TSENV TSConstructEnvironment(TSEnvironmentParameters* parameters) {
    TSEnvironmentParameters* given = parameters;
    return TSGuarded(given != nullptr ? &given->lastError : nullptr, static_cast<TSENV>(nullptr),
                     [&]() -> TSENV {
        // Stands in for a null parameters pointer; an error number written to it is lost with it.
        TSEnvironmentParameters defaults;
        TSEnvironmentParameters& used = given != nullptr ? *given : defaults;
        if (!used.valid()) {
            used.lastError = kTSErrorBadParameters;
            return nullptr;
        }
        // An error number left from an earlier attempt refuses the call, so it must be cleared
        // before the same parameters are used again.
        if (used.lastError != 0)
            return nullptr;
        return construct(used);
    });
}

TSENV TSCreateEnvironment(TSEnvironmentParameters* parameters) {
    return TSConstructEnvironment(parameters);
}

void TSDestroyEnvironment(TSENV environment) {
    TSGuarded(nullptr, 0, [&] {
        TSTearDownEnvironment(environment);
        return 0;
    });
}

// 0 means success here and 1 a null environment, the other way round from TSSetEnvironmentID.
int TSSetEnvironmentData(TSENV environment, uint64_t value) {
    if (environment == nullptr)
        return 1;
    environment->userData = value;
    return 0;
}

uint64_t TSEnvironmentData(TSENV environment) {
    return environment != nullptr ? environment->userData : 0;
}

// -1 stands for a null environment. Each pointer may be null when its number is not wanted.
void TSGetVersionNumbers(TSENV environment, int* interfaceNumber, int* revision, int* build) {
    const bool known = environment != nullptr;
    if (interfaceNumber != nullptr)
        *interfaceNumber = known ? static_cast<int>(environment->interfaceNumber) : -1;
    if (revision != nullptr)
        *revision = known ? static_cast<int>(environment->revision) : -1;
    if (build != nullptr)
        *build = known ? 2023071999 : -1;
}

const char* TSCompilerID(TSENV) { return "GNU 10.2.1"; }

// TSCompilerID gives a string literal, so there is nothing to free.
void TSReleaseCompilerID(TSENV, const char*) {}

int TSSetEnvironmentID(TSENV environment, const char* identifier) {
    if (environment == nullptr || identifier == nullptr)
        return 0;
    std::size_t length = std::strlen(identifier);
    // An identifier that does not fit is refused and not cut, and the earlier one stays. Equal
    // length is refused too, to leave room for the terminating zero: a field of 16 bytes would
    // take 15 characters.
    if (length >= sizeof environment->environmentId)
        return 0;
    std::memcpy(environment->environmentId, identifier, length + 1);
    return 1;
}

int TSSetEnvironmentIDQuiet(TSENV environment, const char* identifier) {
    TSSetEnvironmentID(environment, identifier);
    return 0;
}

// Uses malloc directly and not the hooks, so the block goes back through TSFree and not through a
// hook's release function.
void* TSAllocate(size_t bytes) { return std::malloc(bytes); }

void TSFree(void* block) { std::free(block); }

}  // extern "C"
