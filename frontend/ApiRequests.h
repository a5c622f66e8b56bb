#pragma once
#include <string>
#include <vector>

// Calls an API given by address or object id with key=value arguments.
// 0 on success, -1 on failure, or the local kernel session's result.
int runApiRequest(std::vector<std::string>& commandLine, std::vector<std::string>& arguments);
