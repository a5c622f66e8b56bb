#pragma once
// Pool profiles: small INI files naming the kernel-pool server and the kernel
// to obtain from it, so that a series of runs can share one pool kernel.
// Implicit profiles live beside the configuration file, named after the
// process that started the run (normally the user's shell).
#include <string>

// Reads the profile at `path` into SettingsMap. "" and "-" read nothing.
// `start`: the profile is created when missing. Returns 0, or -1 after a
// one-line message on standard error.
[[nodiscard]] int readPoolProfile(const std::string& path, bool start);

// A value in single or double quotes loses its first and last character,
// after "\\" -> "\", "\"" -> """ and "\:" -> ":".
std::string unquoteProfileValue(const std::string& text);

// "profile_<parent start time>_<parent pid>.tmp". 0, or -1 when the parent's
// start time cannot be determined.
[[nodiscard]] int implicitProfileName(std::string& name);

// The same from given /proc texts (the parent's stat line, /proc/stat) and
// clock ticks per second; for tests.
[[nodiscard]] int implicitProfileNameFrom(const std::string& parentStat, const std::string& procStat,
                                          long ticksPerSecond, int parentPid, std::string& name);

// Deletes implicit profiles (profile_*.tmp) in `folder` last written 10800
// seconds ago or earlier. 0, or -1 on a clock or file-system error.
[[nodiscard]] int purgeImplicitProfiles(const std::string& folder);

// Records the kernel id in a start profile: replaces the value of an
// existing KORVANESCRIPT_CONTINUEID line or appends the commented line.
// Refuses an id holding control characters. 0, or -1 after its message.
[[nodiscard]] int saveContinueIdInProfile(const std::string& path, const std::string& kernelId);
