#pragma once
// The control commands: one JSON object per line of the control FIFO, or the same operation
// called directly on SimPlatform.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/sim/scenario.h"

namespace pavisto::platform::sim {

// Where the next opening of a device fails.
enum class OpenStep { input, addInput, addOutput };

struct OpenFailure {
    OpenStep at = OpenStep::input;
    std::string description = "simulated open failure";  // the input error's description

    bool operator==(const OpenFailure&) const = default;
};

struct PlugCommand {
    DeviceSpec device;
    bool operator==(const PlugCommand&) const = default;
};
struct UnplugCommand {
    std::string id;
    bool anonymous = false;  // the notification names no device
    bool operator==(const UnplugCommand&) const = default;
};
// A connection notification that changes nothing in the list (a device discovery does not show).
struct ConnectedCommand {
    bool operator==(const ConnectedCommand&) const = default;
};
// A disconnection notification that changes nothing in the list, naming `id` or no device.
struct DisconnectedCommand {
    std::optional<std::string> id;
    bool operator==(const DisconnectedCommand&) const = default;
};
struct PermissionCommand {
    int status = authorized;
    bool operator==(const PermissionCommand&) const = default;
};
struct AnswerCommand {
    bool grant = true;
    bool operator==(const AnswerCommand&) const = default;
};
struct PauseCommand {
    std::string id;
    bool paused = true;  // false: resume
    bool operator==(const PauseCommand&) const = default;
};
struct ResizeCommand {
    std::string id;
    int width = 0;
    int height = 0;
    bool operator==(const ResizeCommand&) const = default;
};
struct FailOpenCommand {
    std::string id;
    OpenFailure failure;
    bool operator==(const FailOpenCommand&) const = default;
};

using Command = std::variant<PlugCommand, UnplugCommand, ConnectedCommand, DisconnectedCommand, PermissionCommand,
                             AnswerCommand, PauseCommand, ResizeCommand, FailOpenCommand>;

struct ParsedCommand {
    std::optional<Command> command;
    std::string error;  // why there is none
};

// Strict, like parseScenario, but reports a bad line instead of throwing. No I/O.
ParsedCommand parseCommand(std::string_view line);

}  // namespace pavisto::platform::sim
