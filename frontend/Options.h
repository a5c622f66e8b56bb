#pragma once
// Command-line options: the option table, parsing into SettingsMap, the help
// text, and the requests that need no evaluation (help, kernel listing,
// pool-server listing, configuration).
#include <string>
#include <vector>

// Parses the (already rewritten) argument vector, whose first word is the
// program path. Fills SettingsMap, `extraArguments` (the values of -args or
// -nbargs, else surplus values) and `signatureTypes`. Returns 0 (also for
// the help, listing and configuration requests) or -1 after its message.
[[nodiscard]] int parseOptions(const std::vector<std::string>& arguments, std::vector<std::string>& extraArguments,
                               std::vector<std::string>& signatureTypes);

// Removes the out-of-date implicit pool profiles from the configuration
// folder (a line on standard error when that fails; the run goes on) and
// returns the folder. Every run does this while its options are read.
std::string purgeOutOfDateProfiles();

// The help text as printed by -help (without the final newline).
std::string helpText();

// The library's help text rewritten to the program's own form
// ("-c, -code KL", "--, -args ARGS...").
void reformatHelpText(std::string& text);

// The output character set: the "charset" setting when given, else the
// locale's codeset.
std::string outputCharset();

// Splits the values of -format into the format and its options: the format
// is the text before the first separator; options are Key->Value or
// Key=Value pieces (or bare words taken alternately as key and value)
// separated by ":", ";", tabs or value boundaries.
void splitFormatValues(const std::vector<std::string>& values, std::string& format, std::string& formatOptions);

// A copy of the argument vector without secrets: the value of -password and
// of -permissionskey and the second value of -authenticate, -auth and
// -connect are dropped.
std::vector<std::string> argumentsWithoutPasswords(const std::vector<std::string>& arguments);
