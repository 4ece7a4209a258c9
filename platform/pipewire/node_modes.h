#pragma once
// What a camera node offers before a stream links to it: the modes of its EnumFormat parameters.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/modes.h"
#include "platform/pipewire/daemon_connection.h"

namespace pavisto::platform::pipewire {

// With the connection's lock held: the modes the node with registry serial `serial` offers, in
// formats a frame can hold. Nothing when no such node is there or the daemon has not answered by
// `until`.
std::optional<std::vector<CameraMode>> nodeModes(DaemonConnection& connection, const std::string& serial,
                                                 std::chrono::steady_clock::time_point until);

}  // namespace pavisto::platform::pipewire
