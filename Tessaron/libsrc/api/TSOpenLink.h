#pragma once
// The one opening sequence behind every public open function: pack the
// device parameters, have the environment's device manager make the device,
// and create the named link on it.

#include <cstdint>

#include "tessaron.h"

class TSEndPoint;

// Opens a link on a device made from the options; null with the error.
// With both end points given, the device is made over those two connected
// end points (the world copies them; the caller keeps its own) and the
// launch mode starts no program.
TSLINK ts_open_link_on_device(TSENV environment, const char* protocol, std::uint64_t mode, const char* name,
                              const char* host, const char* authentication, std::uint64_t optionWord,
                              int* error, TSEndPoint* dataEndPoint = nullptr,
                              TSEndPoint* messageEndPoint = nullptr);
