#pragma once
// The configuration file "KorvaneScript.conf": a flat INI file of a few keys
// (kernel path, authentication folder, cloud base, pool-server base). A key
// written with "//" in front is a suggestion nobody reads until a user
// removes the "//".
#include <string>

// The user's cache folder (cache = true) or configuration folder: the XDG
// variable, else $HOME/.cache or $HOME/.config, else the same below the
// home folder of the password database; "" when none is known.
std::string userBaseDirectory(bool cache);

// The configuration file's path, computed once per run: $KORVANESCRIPT_CONFIGURATIONPATH
// or <configuration folder>/Korvane/KorvaneScript/KorvaneScript.conf.
// Creates the folders above it (never below "/" alone).
std::string configurationFilePath();

// Forgets the path computed by configurationFilePath (for tests that change
// the environment between cases).
void forgetConfigurationFilePath();

// Writes the three commented default keys. 0, or -1.
int createDefaultConfiguration();

// Stores key=value. With suggestionOnly: nothing changes when KEY is set,
// otherwise "//"+KEY gets the value (and `key` becomes "//"+KEY). Without:
// every "//"+KEY is removed and KEY gets the value. Returns 0, -3 (no file
// and none can be made; `value` is emptied) or -1 (file unreadable or
// unwritable, or a key or value holding a line break).
[[nodiscard]] int setConfigurationValue(std::string& key, std::string& value, bool suggestionOnly);

// Replaces `key` by the key's value. 0; -3 when there is no file and none
// can be made; -1 when the file cannot be parsed or has no such key. On
// failure the string is left empty.
[[nodiscard]] int readConfigurationValue(std::string& key);

// Copies the configuration file to standard error.
void printConfiguration();

// realpath of `path`; "" for "" or on failure.
std::string canonicalFilePath(const std::string& path);
