/*
 * Tries each source in turn until the text has two characters, then ensures the trailing slash.
 */
#include "CloudBase.h"

#include "Configuration.h"

#include <cstdlib>

std::string resolveCloudBase(const std::string& cloudSetting) {
    std::string base = cloudSetting;
    if (base.size() < 2) {
        const char* env = std::getenv("KORVANESCRIPT_CLOUDBASE");
        base = env ? env : "";
    }
    if (base.size() < 2) {
        base = "KORVANESCRIPT_CLOUDBASE";
        if (readConfigurationValue(base) != 0) base.clear();
    }
    if (base.size() < 2) {
        base = kPublicCloudBase;
        std::string key = "KORVANESCRIPT_CLOUDBASE";
        // A copy, because setConfigurationValue empties its value argument when no file can be
        // made, and base.back() needs text.
        std::string value = base;
        (void)setConfigurationValue(key, value, false);
    }
    if (base.back() != '/') base += '/';
    return base;
}
