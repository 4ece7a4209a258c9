#pragma once
// What a PipeWire node's properties say of it: whether it is a camera, and the id, name and
// model discovery lists it under. No PipeWire calls: properties come in as plain strings.

#include <map>
#include <string>

#include "platform/device.h"

namespace pavisto::platform::pipewire {

using Properties = std::map<std::string, std::string>;

// A video source with the camera role, as session managers mark webcams (and as the camera
// portal counts them).
bool isCamera(const Properties& node);

// The node's own stable name: the same whenever the same device comes back, unlike the
// registry's numbers. Empty when the node has none.
std::string stableName(const Properties& node);

// The device as discovery lists it under `id`. `device` holds the properties of the node's
// device object, where it has one: vendor and product live there for hardware cameras.
DeviceInfo describe(const std::string& id, const Properties& node, const Properties& device);

}  // namespace pavisto::platform::pipewire
