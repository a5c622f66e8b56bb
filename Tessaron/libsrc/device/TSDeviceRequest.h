#pragma once
// Device requests: every operation on a device world or one of its devices is
// one call of the world's interface function with one of these codes. Codes
// 0 to 9 address a world, 10 to 42 a device; larger codes are refused.
//
// Results: 0 success, -1 a missing argument, an unsupported request or a
// failure without a more specific number; positive results are link error
// numbers (the named results below are the ones the device layer gives).

#include <cstdint>

using TSDeviceRequest = std::uint32_t;

// (object, request, first argument, second argument) -> result. The object
// is where a new world handle goes (request 0), a world handle (1 to 9) or a
// device handle (10 to 42).
using TSDeviceInterfaceFunction = std::int64_t (*)(void* object, TSDeviceRequest request, void* first,
                                                   void* second);

enum : TSDeviceRequest {
    TSDeviceRequestCreateWorld = 0,
    TSDeviceRequestDestroyWorld = 1,
    TSDeviceRequestCreateDeviceFromString = 2,
    TSDeviceRequestCreateDevice = 3,
    TSDeviceRequestGetSignalHandlers = 4,
    TSDeviceRequestReleaseSignalHandlers = 5,
    TSDeviceRequestGetProtocolName = 6,
    TSDeviceRequestGetWorldNumber = 7,
    TSDeviceRequestGetBufferSize = 8,
    TSDeviceRequestGetBuildDate = 9,
    TSDeviceRequestConnectReadyQ = 10,
    TSDeviceRequestConnect = 11,
    TSDeviceRequestWrite = 12,
    TSDeviceRequestWriteWindow = 13,
    TSDeviceRequestHasDataQ = 14,
    TSDeviceRequestRead = 15,
    TSDeviceRequestReadComplete = 16,
    TSDeviceRequestCheckPendingWrite = 17,
    TSDeviceRequestDestroyDevice = 18,
    TSDeviceRequestSetYieldFunction = 19,
    TSDeviceRequestGetYieldFunction = 20,
    TSDeviceRequestSetMessageHandler = 21,
    TSDeviceRequestGetMessageHandler = 22,
    TSDeviceRequestWriteMessage = 23,
    TSDeviceRequestHasMessageQ = 24,
    TSDeviceRequestReadMessage = 25,
    TSDeviceRequestGetDeviceType = 26,
    TSDeviceRequestGetDeviceName = 27,
    TSDeviceRequestGetDeviceNameSize = 28,
    TSDeviceRequestGetDescriptor = 29,
    TSDeviceRequestGetSecondDescriptor = 30,
    TSDeviceRequestReserved31 = 31,
    TSDeviceRequestReserved32 = 32,
    TSDeviceRequestReserved33 = 33,
    TSDeviceRequestGetPeerAddress = 34,
    TSDeviceRequestGetPeerPort = 35,
    TSDeviceRequestGetDeviceWorldNumber = 36,
    TSDeviceRequestGetDeviceProtocolName = 37,
    TSDeviceRequestGetDeviceBufferSize = 38,
    TSDeviceRequestGetDeviceBuildDate = 39,
    TSDeviceRequestGetHostName = 40,
    TSDeviceRequestGetLinkMode = 41,
    TSDeviceRequestGetLinkOptions = 42,
    TSDeviceRequestLast = 42,
};

// Request results (link error numbers where positive).
enum : std::int64_t {
    kTSDeviceOK = 0,
    kTSDeviceFailed = -1,
    kTSDeviceConnectionLost = 1,
    kTSDeviceTextTooLong = 7,        // a world's name did not fit the 512-byte query
    kTSDeviceOutOfMemory = 8,        // also: a text longer than the caller's capacity
    kTSDevicePeerClosed = 11,
    kTSDeviceWritePending = 15,      // plain worlds: a written buffer is not yet sent
    kTSDeviceNoMessage = 18,         // no out-of-band message is waiting
    kTSDeviceAborted = 25,           // put or get aborted; also "no input now"
    kTSDeviceMoreData = 26,          // ReadComplete: more input is ready at once
    kTSDeviceProtocolUnavailable = 34,
    kTSDeviceModeUnavailable = 35,
    kTSDeviceNameInUse = 40,
    kTSDeviceNameNotListening = 41,
    kTSDeviceNameMalformed = 42,
    kTSDeviceLocationUnreachable = 43,
    kTSDeviceYieldAborted = 52,      // a yield function ended the wait
};
