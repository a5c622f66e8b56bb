#pragma once
// The interface function of the Pipes world: world requests 0 to 9 and the
// device requests 10 to 42 of a pipes device (TSPipesDevice.h), answered
// directly from the plain records.

#include "TSDeviceRequest.h"

std::int64_t TSPipesDeviceInterface(void* object, TSDeviceRequest request, void* first, void* second);
