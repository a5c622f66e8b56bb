/*
 * Defines the process-wide option maps and debug flag, plus lookup by key.
 */
#include "Settings.h"

SettingsMapType SettingsMap;
SettingsMapType KernelIdentityDescriptors;
SettingsMapType KernelPropertyDescriptors;
std::atomic<unsigned char> debugOutput{0};

std::string& settingValue(const std::string& key) { return SettingsMap[key]; }
