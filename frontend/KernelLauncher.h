#pragma once
#include <string>
#include <vector>

// Starts the kernel with `arguments` (the front end's own argument vector;
// its first element is a placeholder and is skipped). Every argument reaches
// the kernel as one word: no shell is involved. In the foreground "-klbanner"
// comes first. wait: run in the foreground and give its exit code (128 +
// signal when a signal killed it; 255 when the fork or the wait fails),
// printing the exit message for 2 and 3 when exitMessages is set; else start
// it detached and give 0 (-1 when it cannot be started). -1 when no kernel
// was found, after the not-found message.
// While the kernel runs, SIGINT is left to it and SIGTERM and SIGHUP stop
// it with all it started (RunSignals.h). This process becomes a child
// subreaper, so that whatever the kernel's processes leave comes back to
// it; a foreground kernel's leftovers are stopped as soon as it has ended
// (stopKernelAndWhatItStarted), a detached kernel's by the session.
int launchKernel(std::vector<std::string> arguments, const std::string& kernelPath, bool wait,
                 bool exitMessages);

// The words the kernel is started with: its path, then "-klbanner" in the
// foreground, then the arguments after the placeholder (a detached session's
// single-quoted -runfirst value without its quotes).
std::vector<std::string> kernelCommandWords(const std::vector<std::string>& arguments,
                                            const std::string& kernelPath, bool foreground);

// The words rendered for a person: blanks between them, each word quoted for
// a POSIX shell when it needs it.
std::string shellQuotedCommandLine(const std::vector<std::string>& words);

// The help text printed when no kernel can be located (standard error).
void printKernelLocationHelp();

// The message for a kernel exit status of 2 or 3.
void printKernelExitMessage(int status, bool engineEdition);

// The product edition of the kernel at `kernelPath`, 0 to 3: 1 Engine,
// 2 desktop, 3 Ostrandelle, read from the installation's ProductInfo.txt.
int detectProductEdition(const std::string& kernelPath);
