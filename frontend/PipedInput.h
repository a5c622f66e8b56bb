#pragma once
// What was piped to standard input: as a temporary file for a local kernel,
// as text for the cloud. Standard input counts as piped only when it is not
// a terminal and has something to read (data or end of file) within 500 ms.
#include <string>

// Path of a new temporary file holding piped standard input (empty when
// nothing was piped); "" when no file can be created.
std::string pipedStandardInputFile();

// Replaces `text` by all of piped standard input; unchanged when nothing is
// piped.
void readPipedStandardInput(std::string& text);

// True when standard input is not a terminal and poll reports it ready
// within `milliseconds`.
bool standardInputIsPiped(int milliseconds = 500);
