#pragma once
// Launching a program over a link (link mode Launch on any protocol but
// Pipes, which launches by itself): a listening link is opened, the program's
// command line is started with the words that make it connect back to that
// link, and the listening link, named after the command line, is returned
// still deferred (the first get or put completes it).

#include <cstdint>

#include "tessaron.h"

// The C++ entry. Null when the listening link cannot be opened (its error
// in *error). Launch failures throw TSException: "File does not exist"
// (code 19) and "File is not an executable" (code 67) before any link is
// made, or the launcher's own exception after the link was closed again.
//
// With both option bits 0 and 1 set the program is executed directly with
// its command line split into words; otherwise "/bin/sh -c 'exec <command>'"
// runs it, so callers may use shell syntax there. What the library adds (the
// protocol and the link name) is quoted either way.
// Example: TSLINK l = TSLaunchOverLinkWithOptions(env, "SharedMemory", "/opt/k/kernel -x", 0, &err);
TSLINK TSLaunchOverLinkWithOptions(TSENV environment, const char* protocol, const char* commandLine,
                                   std::uint64_t options, int* error);

// The same with every failure given as an error number in *error and no
// exception: 46 the program was not found, 50 it is not an executable, 8
// out of memory, -1 any other launch failure. The opener and the public
// TSLaunchOverLink (tessaron.h, options 0) go through it.
TSLINK ts_launch_over_link(TSENV environment, const char* protocol, const char* commandLine,
                           std::uint64_t options, int* error);
