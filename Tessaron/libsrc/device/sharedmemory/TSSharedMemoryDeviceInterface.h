#pragma once
// The interface function of the "SharedMemory" world.

#include <cstdint>

#include "TSDeviceRequest.h"

std::int64_t TSSharedMemoryDeviceInterface(void* object, TSDeviceRequest request, void* first, void* second);
