#pragma once
// What /proc says about a running process.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace pavisto::testing {

// VmRSS in bytes; -1 when it cannot be read.
inline long residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    return -1;
}

// Open descriptors; -1 when they cannot be listed.
inline long openDescriptors(pid_t pid) {
    long n = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++n;
    return error ? -1 : n;
}

}  // namespace pavisto::testing
