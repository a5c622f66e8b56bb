/*
 * Hands each request to the shared class-based dispatcher, with the shared-memory world and device
 * as its type arguments.
 */
#include "TSSharedMemoryDeviceInterface.h"

#include "TSDeviceInterface.h"
#include "sharedmemory/TSSharedMemoryDevice.h"
#include "sharedmemory/TSSharedMemoryWorld.h"

std::int64_t TSSharedMemoryDeviceInterface(void* object, TSDeviceRequest request, void* first, void* second) {
    return TSClassBasedDeviceInterface<TSSharedMemoryWorld, TSSharedMemoryDevice>(object, request, first, second);
}
