#pragma once
// What a PipeWire node's properties say of it: whether it is a camera, and the id, name and
// model discovery lists it under. No PipeWire calls: properties come in as plain strings.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/device.h"
#include "platform/udev_device.h"

namespace pavisto::platform::pipewire {

using Properties = std::map<std::string, std::string>;

// A video source with the camera role, as session managers mark webcams (and as the camera
// portal counts them).
bool isCamera(const Properties& node);

// What a camera node is named by, before ids are told apart (platform/id_book.h).
struct NodeIdentity {
    std::string id;       // its own stable id, valid UTF-8
    std::string busInfo;  // the driver's bus location, for a kernel camera
    std::string sysname;  // "video0", for a kernel camera
    std::string name;
    std::string model;
};

// Reads a kernel video node from sysfs by its path there ("/sys/devices/...", or its class link
// "/sys/class/video4linux/video0"), or nothing.
using SysfsReader = std::function<std::optional<UdevDevice>(const std::string& syspath)>;

// A camera the kernel provides (a V4L2 node the session manager made a node for) gets the id,
// name and model the V4L2 backend gives it, from sysfs where it can be read, else from what the
// session manager publishes of it; its id then survives replugging and a change of backend. Any
// other node (a virtual source, libcamera) is named by its node.name. `device` holds the
// properties of the node's device object, where it has one; `serial` is the node's registry
// serial, the last resort for a node without a name. Names, models and ids are valid UTF-8.
NodeIdentity identify(const Properties& node, const Properties& device, const std::string& serial,
                      const SysfsReader& read);

}  // namespace pavisto::platform::pipewire
