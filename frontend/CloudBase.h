#pragma once
#include <string>

// The public cloud, used when no option, variable or configuration key
// names a cloud base.
inline constexpr const char* kPublicCloudBase = "https://www.korvanecloud.com/";

// The cloud base, always ending in "/": `cloudSetting` when it has at least
// two characters (so "" and "-" do not count), else $KORVANESCRIPT_CLOUDBASE,
// else the configuration key KORVANESCRIPT_CLOUDBASE, else the public cloud,
// which is then stored under that key.
std::string resolveCloudBase(const std::string& cloudSetting);
