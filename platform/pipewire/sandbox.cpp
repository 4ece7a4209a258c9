/*
 * Scans an INI-style file for the first name= line under [Application].
 */
#include "platform/pipewire/sandbox.h"

#include <fstream>

namespace pavisto::platform::pipewire {

std::optional<std::string> sandboxAppId(const char* info) {
    std::ifstream file(info);
    if (!file) return std::nullopt;
    std::string line;
    bool application = false;
    while (std::getline(file, line)) {
        // Any other section header clears the flag, so a name= under it is passed over.
        if (line.starts_with('[')) application = line == "[Application]";
        else if (application && line.starts_with("name=")) return line.substr(5);
    }
    return std::string();
}

}  // namespace pavisto::platform::pipewire
