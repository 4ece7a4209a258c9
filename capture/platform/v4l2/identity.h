#pragma once
// How a capture node is named to the parent: a stable id, the card name and a hardware model.

#include <string>
#include <string_view>
#include <vector>

#include "capture/platform/v4l2/udev_directory.h"

namespace pavisto::platform::v4l2 {

// Stable across unplugging, replugging and renumbering of /dev/videoN: the node's name under
// /dev/v4l/by-id when the hardware has a serial number, else under /dev/v4l/by-path, else its
// sysfs path. The node index keeps several capture nodes of one device apart.
std::string deviceId(const UdevDevice& device);

// A node's id from deviceId, with what else tells it apart from its siblings.
struct IdClaim {
    std::string id;
    std::string busInfo;  // the driver's bus location of the device
    std::string sysname;  // "video0"
};

// Ids that several nodes claim (two instances of one driver under one parent, hardware that copies
// another's serial number) get the bus location, which stays put when /dev/videoN numbers shift;
// the node's name where even that is shared.
void distinguishIds(std::vector<IdClaim>& claims);

// The card name, or what udev knows when the node cannot be asked; never empty.
std::string deviceName(std::string_view card, const UdevDevice& device);

// Vendor and product, readable where the hardware database knows them, with the USB ids; the
// driver's name for hardware that has neither; never empty.
std::string deviceModel(const UdevDevice& device, std::string_view driver);

}  // namespace pavisto::platform::v4l2
