#include "TSBuiltinWorlds.h"

#include "intraprocess/TSIntraProcessDeviceInterface.h"

// Registration order: TCP/IP, shared memory, in-process, pipes, legacy TCP.
static const TSDeviceInterfaceFunction builtinWorlds[] = {
    TSIntraProcessDeviceInterface,
};

TSBuiltinWorldList TSBuiltinWorlds() { return {builtinWorlds, sizeof builtinWorlds / sizeof builtinWorlds[0]}; }
