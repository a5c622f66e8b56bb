#pragma once
// The interface function of the "IntraProcess" world.

#include <cstdint>

#include "TSDeviceRequest.h"

std::int64_t TSIntraProcessDeviceInterface(void* object, TSDeviceRequest request, void* first, void* second);
