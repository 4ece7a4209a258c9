#pragma once
// A kernel video node as sysfs and udev describe it: what both camera backends name a camera the
// kernel provides by, so that it has the same id whichever of them lists it.

#include <map>
#include <optional>
#include <string>
#include <vector>

struct udev_device;

namespace pavisto::platform {

// A device a node hangs off, as sysfs names it.
struct SysfsAncestor {
    std::string subsystem;  // "usb", "pci", "platform", ...; empty where there is none
    std::string devtype;    // "usb_interface", "usb_device", ...; often empty
    std::string sysname;    // "1-2:1.0", "0000:00:14.0", "vivid.0"
};

struct UdevDevice {
    std::string syspath;  // "/sys/devices/.../video4linux/video0"
    std::string devpath;  // "/devices/.../video4linux/video0"
    std::string sysname;  // "video0"
    std::string devnode;  // "/dev/video0"; empty when there is none
    std::string index;    // the node's "index" attribute; empty where sysfs is gone (remove events)
    bool initialized = true;  // udev has run its rules on it, so its properties are complete
    std::map<std::string, std::string> properties;
    // Read from sysfs, so known without the udev daemon too; empty on remove events.
    // The devices the node hangs off, nearest first.
    std::vector<SysfsAncestor> ancestors;
    // The USB device the node belongs to: its ids and its own strings.
    std::string usbVendorId, usbProductId, usbManufacturer, usbProduct, usbSerial;

    const std::string& property(const std::string& key) const;
};

// What libudev says of `device`; its sysfs attributes only while it is `present` (a removed
// device's directory is gone).
UdevDevice describeUdevDevice(udev_device* device, bool present);

// The node at `syspath` ("/sys/devices/.../video4linux/video0"), read now; nothing where sysfs
// does not show it (gone, or hidden from a sandbox).
std::optional<UdevDevice> readUdevDevice(const std::string& syspath);

}  // namespace pavisto::platform
