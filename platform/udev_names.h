#pragma once
// How a capture node is named to the parent: a stable id, the card name and a hardware model.

#include <string>
#include <string_view>
#include <vector>

#include "platform/udev_device.h"

namespace pavisto::platform {

// Stable across unplugging, replugging and renumbering of /dev/videoN, and the same whether or not
// udev's daemon runs, has run or lags: made from sysfs in the form udev gives its names. The name
// under /dev/v4l/by-id where the USB hardware has a serial number, else under /dev/v4l/by-path,
// else (virtual nodes) the sysfs path. The node index keeps several capture nodes of one device
// apart. Nodes whose ids collide are told apart by IdBook.
std::string deviceId(const UdevDevice& device);

// udev's bus path of the hardware a node hangs off ("pci-0000:00:14.0-usb-0:2:1.0",
// "platform-vivid.0"); empty where it names none.
std::string busPath(const std::vector<SysfsAncestor>& ancestors);

// udev's "vendor_product_serial" name of a USB node's hardware; empty without a usable serial.
std::string usbSerialName(const UdevDevice& device);

// Text the hardware or its driver gives, without surrounding white space, as valid UTF-8.
std::string trimmed(std::string_view text);

// The card name, or what udev knows when the node cannot be asked; never empty.
std::string deviceName(std::string_view card, const UdevDevice& device);

// Vendor and product, readable where the hardware database knows them, with the USB ids; the
// driver's name for hardware that has neither; never empty.
std::string deviceModel(const UdevDevice& device, std::string_view driver);

}  // namespace pavisto::platform
