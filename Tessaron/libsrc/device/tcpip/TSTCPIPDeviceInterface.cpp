/*
 * Passes each request through unchanged to the shared class-based dispatcher, instantiated for
 * this world and device.
 */
#include "TSTCPIPDeviceInterface.h"

#include "TSDeviceInterface.h"
#include "TSTCPIPDevice.h"
#include "TSTCPIPWorld.h"

std::int64_t TSTCPIPDeviceInterface(void* object, TSDeviceRequest request, void* first, void* second) {
    return TSClassBasedDeviceInterface<TSTCPIPWorld, TSTCPIPDevice>(object, request, first, second);
}
