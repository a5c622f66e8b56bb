#pragma once
#include <string>

// The kernel executable to start: from the settings, the environment, the
// configuration, the program's own folder, PATH or the fixed locations.
// "" when none is found. With engineOnly, only an Engine-edition kernel.
std::string locateKernel(bool engineOnly);
