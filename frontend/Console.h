#pragma once
#include "LinkHandle.h"

// The interactive console on a pool kernel's link: 0 when the link ends, -1
// when set-up fails or a packet cannot be read.
int runConsole(TSLINK link);
