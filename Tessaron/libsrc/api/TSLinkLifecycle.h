#pragma once
// Closing links and tearing environments down, shared by the public entries
// and the environment's teardown.

#include "tessaron.h"

class ts_environment;

extern "C" void TSCloseLink(TSLINK link);
void TSTearDownEnvironment(ts_environment* environment);
