#include "TSBuiltinWorlds.h"

#include "TSTCPIPDeviceInterface.h"
#include "intraprocess/TSIntraProcessDeviceInterface.h"
#include "sharedmemory/TSSharedMemoryDeviceInterface.h"

// Registration order: TCP/IP, shared memory, in-process, pipes, legacy TCP.
static const TSDeviceInterfaceFunction builtinWorlds[] = {
    TSTCPIPDeviceInterface,
    TSSharedMemoryDeviceInterface,
    TSIntraProcessDeviceInterface,
};

TSBuiltinWorldList TSBuiltinWorlds() { return {builtinWorlds, sizeof builtinWorlds / sizeof builtinWorlds[0]}; }
