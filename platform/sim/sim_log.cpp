/*
 * Writes the simulator's diagnostics to standard error and quotes arbitrary bytes for them.
 */
#include "platform/sim/sim_log.h"

#include <nlohmann/json.hpp>

#include "base/events.h"

namespace pavisto::platform::sim {

void simLog(std::string_view message) {
    std::string line = "[sim] ";
    line.append(message);
    line.push_back('\n');
    writeAll(2, line);
}

std::string jsonQuoted(std::string_view bytes) {
    // The replace handler matters: by default dump throws on invalid UTF-8.
    return nlohmann::json(std::string(bytes)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pavisto::platform::sim
