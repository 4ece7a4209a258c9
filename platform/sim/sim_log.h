#pragma once
// The simulator's own diagnostics: one "[sim] " line each on standard error.

#include <string>
#include <string_view>

namespace pavisto::platform::sim {

void simLog(std::string_view message);

// `bytes` as a quoted JSON string, invalid UTF-8 replaced, so any id fits on one line.
std::string jsonQuoted(std::string_view bytes);

}  // namespace pavisto::platform::sim
