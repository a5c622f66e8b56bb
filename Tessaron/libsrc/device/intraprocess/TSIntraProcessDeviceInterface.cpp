/*
 * Forwards each request unchanged to the shared class-based dispatcher, instantiated with this
 * transport's world and device types, and returns its answer.
 */
#include "TSIntraProcessDeviceInterface.h"

#include "TSDeviceInterface.h"
#include "intraprocess/TSIntraProcessDevice.h"
#include "intraprocess/TSIntraProcessWorld.h"

std::int64_t TSIntraProcessDeviceInterface(void* object, TSDeviceRequest request, void* first, void* second) {
    return TSClassBasedDeviceInterface<TSIntraProcessWorld, TSIntraProcessDevice>(object, request, first, second);
}
