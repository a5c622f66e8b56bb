#pragma once
// Launching a program over a link (link mode Launch on any protocol but
// Pipes, which launches by itself): a listening link is opened, the program's
// command line is started with the words that make it connect back to that
// link, and the listening link, named after the command line, is returned
// still deferred (the first get or put completes it).

#include <cstdint>

#include "tessaron.h"

// Null when the listening link cannot be opened (its error in *error).
// Launch failures throw TSException: "File does not exist" (code 19) and
// "File is not an executable" (code 67) before any link is made, or the
// launcher's own exception after the link was closed again.
//
// With both option bits 0 and 1 set the program is executed directly with
// its command line split into words; otherwise "/bin/sh -c 'exec <command>'"
// runs it, so callers may use shell syntax there. What the library adds (the
// protocol and the link name) is quoted either way.
// Example: TSLINK l = TSLaunchOverLink(env, "SharedMemory", "/opt/k/kernel -x", &err);
TSLINK TSLaunchOverLink(TSENV environment, const char* protocol, const char* commandLine, int* error);
TSLINK TSLaunchOverLinkWithOptions(TSENV environment, const char* protocol, const char* commandLine,
                                   std::uint64_t options, int* error);
