#pragma once
// Kernel-pool servers announce themselves as "DRAVServer" link services.
// Each call makes a link environment of its own, waits a fixed 500 ms for
// the discovery answers and tears everything down before it returns.

#include <string>
#include <vector>

#include "tessaron.h"

// 0 with the service's link name in linkName when it was resolved within
// 500 ms; -1 otherwise. verbosity >= 1 reports a failed environment.
int resolvePoolServer(std::string& linkName, const std::string& serviceName, int verbosity);

// The names of the announced pool servers in the order reported (a service
// that went away again is dropped); empty when none or no discovery.
void browsePoolServers(std::vector<std::string>& names, int verbosity);

// The discovery callbacks, public for the tests.
void onPoolServerResolved(TSENV environment, TSSERVICEREF reference, const char* serviceName,
                          const char* linkName, const char* protocol, int options, void* context);
void onPoolServerFound(TSENV environment, TSSERVICEREF reference, int event, const char* serviceName,
                       void* context);
