#pragma once
#include <string>
#include <vector>

// Builds the evaluation program for `code` and the script arguments (both
// changed in place: wrapped and packed) and has it evaluated locally, on a
// pool kernel or in the cloud. Returns the evaluation's exit code, -1 on a
// failure of its own.
int evaluateRequest(std::string& code, std::vector<std::string>& scriptArguments);
