#pragma once
// The processes that descend from this one (the kernel, what it started,
// and what came back to us as their subreaper), and a signal to each that
// never hits a process that took a freed number. Signal thread only.
#include <vector>

#include "ProcessInfo.h"

// Every process that descends from this one, parents before their children.
std::vector<ProcessStat> descendants();

// Sends `sig` (0: none) to every descendant still running, in the order
// they started; false when none runs.
bool signalRunningDescendants(int sig);
