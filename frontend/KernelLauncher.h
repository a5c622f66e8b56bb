#pragma once
#include <string>
#include <vector>

// Starts the kernel with `arguments` (the front end's own argument vector).
// wait: run in the foreground and give its exit code (128 + signal when a
// signal killed it); else start it detached and give 0. -1 when no kernel
// was found.
int launchKernel(std::vector<std::string> arguments, const std::string& kernelPath, bool wait,
                 bool exitMessages);

// The help text printed when no kernel can be located (standard error).
void printKernelLocationHelp();

// The message for a kernel exit status of 2 or 3.
void printKernelExitMessage(int status, bool engineEdition);

// The product edition of the kernel at `kernelPath`, 0 to 3.
int detectProductEdition(const std::string& kernelPath);
