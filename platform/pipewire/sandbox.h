#pragma once
// Whether this process runs in Flatpak's sandbox, which puts /.flatpak-info at its root.

#include <optional>
#include <string>

namespace pavisto::platform::pipewire {

// Inside the sandbox, the application's name the file gives (empty when it names none); nothing
// outside one.
std::optional<std::string> sandboxAppId(const char* info = "/.flatpak-info");

}  // namespace pavisto::platform::pipewire
