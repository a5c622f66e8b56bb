#pragma once
// The evaluation requests that first turn their input into a code text: a
// code file, a function applied to typed arguments, a deployed API applied
// to its arguments and a notebook generated from a template. Each sets the
// "source" setting and ends in `evaluateRequest`. Files are read through
// `readCodeFile`.
#include <string>
#include <utility>
#include <vector>

enum CodeFileMode : int {
    kCodeFilePlain = 0,     // read whole
    kCodeFileScript = 2,    // read whole, drop a "#!" first line, trim the end
    kCodeFileArgument = 3,  // read whole
};

// Reads `path` into `out`. In script and argument mode a local file that
// cannot be opened is fetched with `downloadCloudFile`, but only when `path`
// is an http(s) address or a cloud object id. On failure prints
// "Failed to open file at path: " + path, empties `out` and returns false.
// A folder is never read as a file.
bool readCodeFile(const std::string& path, std::string& out, int mode);

// The script-mode rules on a file's text: a first line beginning with "#!"
// is dropped (any other first line is kept with its line break); trailing
// blanks, tabs and line ends are removed unless nothing else is left.
void applyScriptFileRules(std::string& text);

// True when a name that is not a local file may be fetched from the network:
// an "http://" or "https://" address or a bare cloud object id.
bool isDownloadableName(const std::string& name);

// The file=/url= rule: when `text` is "file=X" or "url=X", replaces it by
// the contents of X (argument mode; an empty X gives ""). False, after the
// reader's message, when X cannot be read.
bool expandFileArgument(std::string& text);

// The key=value pairs of `arguments`, split at the first "=", with the
// file=/url= rule applied to each value; arguments without "=" are skipped.
// False when a value's file cannot be read.
bool collectNamedValues(const std::vector<std::string>& arguments,
                        std::vector<std::pair<std::string, std::string>>& pairs);

// The code of a function request: `functionText` applied to each packed
// argument through Interpreter of its type (the i-th signature type, else
// String); extra signature types are unused. Arguments are packed in place.
std::string functionRequestCode(const std::string& functionText,
                                std::vector<std::string>& arguments,
                                const std::vector<std::string>& signatureTypes);

// The code of a notebook generation from `templateName` and named values;
// the template, every key and every value travel packed.
std::string notebookGenerationCode(const std::string& templateName,
                                   const std::vector<std::pair<std::string, std::string>>& pairs);

int runFileRequest(std::vector<std::string>& scriptArguments);
int runFunctionRequest(std::vector<std::string>& commandLine, std::vector<std::string>& arguments,
                       std::vector<std::string>& signatureTypes);
int runDeployedApiRequest(std::vector<std::string>& arguments);
int runNotebookGeneration(std::vector<std::string>& commandLine,
                          std::vector<std::string>& arguments);

