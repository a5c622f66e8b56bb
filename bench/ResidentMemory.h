#pragma once
// What a process holds in memory, from /proc/self/status: a benchmark
// forgets the resident peak before what it measures, then reads how far the
// peak rose over what was resident before.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// A kB figure of /proc/self/status ("VmRSS", "VmHWM", "VmPeak"); -1 when
// it is not there.
inline long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// Forgets the resident peak, so that VmHWM then tells what came after.
inline void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
