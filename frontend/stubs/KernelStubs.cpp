// Stand-ins until kernel discovery and the launcher are built.
#include "KernelDiscovery.h"
#include "KernelLauncher.h"

#include <cstdio>

// Prints its message on every call, whatever the flag; the empty path is the failure result.
std::string locateKernel(bool) {
    std::fprintf(stderr, "Kernel discovery: not available in this build.\n");
    return std::string();
}

int launchKernel(std::vector<std::string>, const std::string&, bool, bool) {
    std::fprintf(stderr, "Kernel launch: not available in this build.\n");
    return 255;
}

void printKernelLocationHelp() {}

void printKernelExitMessage(int, bool) {}

// Gives 0 for every argument and, unlike locateKernel, prints nothing.
int detectProductEdition(const std::string&) { return 0; }
