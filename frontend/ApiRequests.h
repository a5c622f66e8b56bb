#pragma once
// The -api request: a web API function, given by an address, a cloud object
// id or the text of a file, called with named arguments, either in a local
// kernel (with "local") or as a deployed API in the cloud.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Cuts piped standard input into words: every tab, blank, comma or line
// break ends a word (empty words included); a non-empty rest is a word too.
std::vector<std::string> standardInputWords(const std::string& text);

// "timeout" setting as unsigned 64-bit seconds; 0 when absent, unreadable,
// negative or out of range.
std::uint64_t readApiTimeout(const std::string& text);

// The program of a local API call: the API function is fetched from a local
// object or else from the cloud and applied to an association of the named
// values. The location, every key and every value travel packed.
std::string localApiProgram(const std::string& location,
                            const std::vector<std::pair<std::string, std::string>>& pairs);

// 0 on success, -1 on failure, or the local kernel's result.
int runApiRequest(std::vector<std::string>& commandLine, std::vector<std::string>& arguments);
