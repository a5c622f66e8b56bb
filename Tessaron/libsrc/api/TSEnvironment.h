#pragma once
// ts_environment: the environment in which links are opened. It owns the
// link set, the signal handling of the library, the memory pool, the text
// codec and the number formats, the option tables and the dialog functions.
// The first environment of a process starts the process-wide state (thread
// module, process manager, the library's SIGCHLD handler); the last one stops
// it and gives back what it took over.

#include <cstdint>

#include "TSDeviceManager.h"
#include "TSEnvironmentParameters.h"
#include "TSFeatureRecord.h"
#include "TSLink.h"
#include "TSMemoryPool.h"
#include "TSMutexHandle.h"
#include "TSNumericFormatMap.h"
#include "TSObject.h"
#include "TSProcessInfo.h"
#include "TSProcessManager.h"
#include "TSSignalHandlerManager.h"
#include "TSSmartPointer.h"
#include "TSTextCodec.h"
#include "tessaron.h"

struct ts_interface_list;
class readyParallelEnv;
struct ts_code_table;
class TSServiceManager;

class ts_environment : public TSObject {
public:
    ts_environment();
    ~ts_environment() override;
    ts_environment(const ts_environment&) = delete;
    ts_environment& operator=(const ts_environment&) = delete;

    // The process that made the environment: its threads, worlds and names
    // are that process's, and a forked child leaves them to it.
    pid_t madeBy = TSCurrentProcessId();

    TSSmartPointer<TSDeviceManager> deviceManager;
    TSSignalHandlerManager* signalHandlers = nullptr;
    TSLink_globals* linkSet = nullptr;
    void* defaultYieldFunction = nullptr;
    TSMallocFunction alloc = nullptr;
    TSFreeFunction dealloc = nullptr;

    TSAlertFunction alertFunction = nullptr;
    TSRequestFunction requestFunction = nullptr;
    TSConfirmFunction confirmFunction = nullptr;
    TSRequestArgvFunction requestArgvFunction = nullptr;
    TSInteractFunction interactFunction = nullptr;

    // Error messages and packet heads, looked up by number or by text.
    ts_code_table* errorTable = nullptr;
    ts_code_table* packetHeadTable = nullptr;

    // What this environment offers on links.
    TSFeatureRecord localFeatures{};
    char formatNameBuffer[64] = {};
    char codecName[65] = {};
    char environmentId[256] = {};

    std::uint64_t apiRevision = 0;
    std::uint64_t revision = TSEnvironmentParameters::kRevision;
    std::uint64_t interfaceNumber = 4;
    TSSmartPointer<TSMemoryPool> pool;
    TSMutexHandle* formatMutex = nullptr;
    TSNumericFormatMap* formatMap = nullptr;
    const TSNumericFormatRow* localFormatRow = nullptr;
    std::uint64_t userData = 0;
    std::uint8_t makeLinksThreadSafe = 0;
    // The network interfaces behind the address queries; made on first use.
    ts_interface_list* interfaces = nullptr;
    // The descriptors of waits over several links (TSPollLinks).
    readyParallelEnv* ready = nullptr;
    TSMutexHandle* loopbackMutex = nullptr;
    std::int64_t loopbackCounter = 0;
    // DNS-SD discovery and publishing; made on first use (TSServiceManagerOf).
    TSServiceManager* serviceManager = nullptr;
    // Whether this environment started the device worlds' signal handling.
    bool handlesSignals = false;
};

// The recursive mutex that guards the environment counts, the first and last
// start-up and teardown, the signal calls and the dictionary registries. Made
// on first use and kept for the life of the process.
TSMutexHandle& TSGlobalEnvironmentMutex();
// The process-wide mutex of the handshake option table (process lifetime).
TSMutexHandle& TSHandshakeTableMutex();

// Environments made and not yet torn down.
int TSEnvironmentCount();

// The message of an error number from the environment's table, or "Error N"
// composed for the calling thread; null only for a null environment.
const char* ts_lookup_error_message(const ts_environment* environment, std::int64_t number);

// Registers worlds beside the built-in ones. The library never defines it;
// a test program may, to see how construction copes with a world of its own
// (one whose registration throws, say). Left undefined it is never called.
void TSRegisterTestWorlds(TSDeviceManager& devices) __attribute__((weak));
