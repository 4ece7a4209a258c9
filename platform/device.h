#pragma once
// What discovery says of a device, and the camera permission's statuses: all of the platform that
// code with no capture session needs (the simulator's parsers, for one).

#include <string>

namespace pavisto::platform {

// A device as discovery reports it. `id` is stable for as long as the device is attached and is
// the same in discovery and in its disconnection callback.
struct DeviceInfo {
    std::string id;
    std::string name;
    std::string model;
};

// Camera authorization, numbered as the parent-facing mapping expects; backends may report
// other numbers, which count as refused.
enum AuthorizationStatus : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

}  // namespace pavisto::platform
