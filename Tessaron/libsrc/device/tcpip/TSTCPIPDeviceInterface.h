#pragma once
// The interface function of the "TCPIP" world.

#include <cstdint>

#include "TSDeviceRequest.h"

std::int64_t TSTCPIPDeviceInterface(void* object, TSDeviceRequest request, void* first, void* second);
