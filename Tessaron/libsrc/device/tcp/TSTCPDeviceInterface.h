#pragma once
// The legacy TCP world ("TCP"): plain records driven through one interface
// function with the device request codes (TSDeviceRequest.h).
//
// Results: 0 success, -1 an unsupported request or a bad argument, else a
// link error number: 1 connection lost or failed negotiation, 8 out of
// memory or a buffer too small, 9 connection refused, 11 the peer ended,
// 15 unacknowledged writes pending, 17 message not sent, 18 no message,
// 25 backed out by the yield function, 26 unread data at read complete,
// 32 world not usable, 34 protocol not "TCP", 35 mode without Listen or
// Connect, 40 port in use, 42 malformed port text, 43 host not resolvable.
//
// Link names are port + "@" + host (IPv4 only). A listening link with the
// locally-visible option (options & 3 == 1) takes peers on this host only.
//
// Example (as the device manager does):
//   void* world = nullptr;
//   TSTCPDeviceInterface(&world, TSDeviceRequestCreateWorld, (void*)malloc, (void*)free);
//   void* device = nullptr;
//   TSTCPDeviceInterface(world, TSDeviceRequestCreateDeviceFromString, &device, packed);
//   TSTCPDeviceInterface(device, TSDeviceRequestConnect, nullptr, nullptr);

#include <cstdint>

#include "TSDeviceRequest.h"

std::int64_t TSTCPDeviceInterface(void* object, TSDeviceRequest request, void* first, void* second);
