#pragma once
#include <string>

// The kernel executable to start: from the settings, the environment, the
// configuration, the program's own folder, PATH or the fixed locations.
// "" when none is found. With engineOnly, only an Engine-edition kernel.
// The answer for each filter is computed once per run and kept. Ends the
// process with 255 when KORVANESCRIPT_KERNELPATH (environment or
// configuration) names something unusable.
std::string locateKernel(bool engineOnly);
// Empties what locateKernel kept, so that a program that runs many sessions
// (the front end's tests) can look again.
void forgetLocatedKernels();

// One search in the order above, without the cache. A path found by
// searching (not from the settings) is recorded in the configuration file
// as the suggestion "//KORVANESCRIPT_KERNELPATH" unless the key is set.
std::string searchForKernel(bool engineOnly);

// The kernel named by $KORVANESCRIPT_KERNELPATH, $KorvaneKernel or the
// configuration key KORVANESCRIPT_KERNELPATH; "" when none names one.
std::string kernelFromSettings(bool engineOnly);

// The first folder of $PATH holding a usable "KorvaneKernel"; the path is
// left in `path`.
bool searchPathForKernel(std::string& path, bool engineOnly);

// The usable kernel for `candidate` or "" when it is refused. engineOnly:
// some folder above it must hold Configuration/Licensing/ProductInfo.txt
// naming the Engine edition. fromProgramFolder: the candidate sits beside
// this program and must fit an installation layout (it may then be
// replaced by <root>/Executables/KorvaneKernel). Never throws.
std::string checkKernelCandidate(const std::string& candidate, bool engineOnly, bool fromProgramFolder);

// True, with the canonical absolute path in `canonical`, when `candidate` is
// an executable that exists and whose canonical path can be computed.
bool resolveKernelCandidate(const std::string& candidate, std::string& canonical);

// The canonical folder of the running executable, "" when unknown.
std::string programFolder();
