#pragma once
// The process-wide settings that option parsing fills and every later step
// reads: "" (or no entry) means not given, "-" a flag that is set or a valued
// option given without a value, any other text the option's (first) value or
// a value derived from it.
#include <atomic>
#include <map>
#include <string>

using SettingsMapType = std::map<std::string, std::string>;

extern SettingsMapType SettingsMap;

// Pool-kernel descriptors: "kernelid"/"kernelpool" and
// "kernelpath"/"keepalive"/"reserve", copied from SettingsMap by parsing.
extern SettingsMapType KernelIdentityDescriptors;
extern SettingsMapType KernelPropertyDescriptors;

// Set by -debug; "(debug) " lines are printed only while it is 1.
extern std::atomic<unsigned char> debugOutput;

// The entry for `key`, created empty when absent.
std::string& settingValue(const std::string& key);

// True when the setting holds any text ("-" included).
inline bool settingGiven(const std::string& key) { return !settingValue(key).empty(); }
