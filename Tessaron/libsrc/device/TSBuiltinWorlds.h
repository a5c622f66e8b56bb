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
