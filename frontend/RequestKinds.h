#pragma once
#include <string>
#include <vector>

// Modes of readCodeFile.
enum CodeFileMode : int {
    kCodeFilePlain = 0,
    kCodeFileArgument = 1,
    kCodeFileScript = 2,
};

// Reads a code file (or, where the mode allows, a cloud file) into `out`.
// On failure prints "Failed to open file at path: " + path, empties `out`
// and returns false.
bool readCodeFile(const std::string& path, std::string& out, int mode);

int runFileRequest(std::vector<std::string>& scriptArguments);
int runFunctionRequest(std::vector<std::string>& commandLine, std::vector<std::string>& arguments,
                       std::vector<std::string>& signature);
int runDeployedApiRequest(std::vector<std::string>& arguments);
int runNotebookGeneration(std::vector<std::string>& commandLine, std::vector<std::string>& arguments);
