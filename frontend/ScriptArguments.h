#pragma once
// Arguments of "#!" script files. The system starts an interpreter script
// with: interpreter path, at most one word holding every option of the "#!"
// line, the script path, the script's own arguments. This rewrites the
// argument vector so the line's options are seen one by one and the script
// is the value of -file (or -script), and keeps the script's own command line
// apart. It also splits off the words after a "-script" script path.
#include <string>
#include <vector>

void prepareScriptArguments(std::vector<std::string>& arguments, std::vector<std::string>& scriptCommandLine);

// The first line of `path` (at most `limit` bytes, without its line end)
// when `path` is a readable regular file; false otherwise. FIFOs and devices
// are never opened.
bool readScriptFirstLine(const std::string& path, std::string& line, std::size_t limit = 4096);
