#pragma once
// What the simulator starts with: its devices, the camera permission, how access requests are
// answered, and where control commands come from. Read from PAVISTO_SIM as one JSON object.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"

namespace pavisto::platform::sim {

// Bounds on what a scenario or command may ask for, so a typo cannot exhaust memory.
inline constexpr int maxFrameEdge = 8192;
inline constexpr int maxFramesPerSecond = 240;
inline constexpr std::size_t maxScenarioBytes = 64 * 1024;

// Raised for a scenario or command that is not exactly as documented; the message names the
// offending member ("devices[1].fps: ...").
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DeviceSpec {
    std::string id = "sim-0";
    std::string name = "Simulated Screen";
    std::string model = "Simulator1,1";
    int width = 1179;
    int height = 2556;
    int fps = 30;

    bool operator==(const DeviceSpec&) const = default;
};

// How a request for camera access is answered while the permission is undetermined.
enum class AccessAnswer { grant, deny, wait };

struct Scenario {
    std::vector<DeviceSpec> devices{DeviceSpec{}};
    int permission = authorized;
    AccessAnswer access = AccessAnswer::grant;
    std::int32_t allowStatus = 0;
    std::optional<std::string> control;  // path of the control FIFO

    bool operator==(const Scenario&) const = default;
};

// Strict: an unknown or repeated member, a wrong type or a value out of range throws
// ScenarioError and nothing else. No I/O.
Scenario parseScenario(std::string_view json);

}  // namespace pavisto::platform::sim
