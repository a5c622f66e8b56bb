/*
 * Supplies the fixed table of transport interface functions and guards the in-process transport's
 * process-wide state with one flag. The flag is no counter: repeated starts succeed without
 * effect, and a single stop ends the state however many starts came before.
 */
#include "TSBuiltinWorlds.h"

#include <new>

#include "TSException.h"
#include "intraprocess/TSIntraProcessCore.h"
#include "intraprocess/TSIntraProcessDeviceInterface.h"
#include "pipes/TSPipesDeviceInterface.h"
#include "sharedmemory/TSSharedMemoryDeviceInterface.h"
#include "tcp/TSTCPDeviceInterface.h"
#include "tcpip/TSTCPIPDeviceInterface.h"

// Registration order: TCP/IP, shared memory, in-process, pipes, legacy TCP.
static const TSDeviceInterfaceFunction builtinWorlds[] = {
    TSTCPIPDeviceInterface,
    TSSharedMemoryDeviceInterface,
    TSIntraProcessDeviceInterface,
    TSPipesDeviceInterface,
    TSTCPDeviceInterface,
};

TSBuiltinWorldList TSBuiltinWorlds() { return {builtinWorlds, sizeof builtinWorlds / sizeof builtinWorlds[0]}; }

namespace {
// Read and written only under the process-wide environment lock.
bool intraProcessStarted = false;
} // namespace

int TSStartIntraProcessGlobals() {
    if (intraProcessStarted)
        return 1;
    // A refused start and these two exceptions all answer 0 and leave the flag false, so a later
    // call tries again.
    try {
        if (TSIntraProcessGlobals::start() != 1)
            return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (const TSException&) {
        return 0;
    }
    intraProcessStarted = true;
    return 1;
}

void TSStopIntraProcessGlobals() {
    if (!intraProcessStarted)
        return;
    TSIntraProcessGlobals::stop();
    intraProcessStarted = false;
}
