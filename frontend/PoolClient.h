#pragma once
#include "LinkHandle.h"

#include <string>
#include <vector>

// A link bridged to a kernel of the pool server in "dravserver", or null.
// verbosity: 0 quiet, 1 normal, 2 verbose.
TSLINK connectToPoolServer(int verbosity);

// Discovery of announced pool servers (browsePoolServers, resolvePoolServer).
#include "PoolDiscovery.h"
