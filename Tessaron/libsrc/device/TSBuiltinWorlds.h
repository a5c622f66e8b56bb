#pragma once
// The interface functions of the device worlds built into the library, in
// registration order. A transport adds its function here when it lands; the
// rest of the device layer never names a transport.

#include <cstddef>

#include "TSDeviceRequest.h"

struct TSBuiltinWorldList {
    const TSDeviceInterfaceFunction* functions;
    std::size_t count;
};

TSBuiltinWorldList TSBuiltinWorlds();

// Start and stop the in-process transport's process-wide state with the
// first and last environment of the process (under the environment lock).
// Start answers 1 when the state runs, 0 when it could not be started.
int TSStartIntraProcessGlobals();
void TSStopIntraProcessGlobals();
