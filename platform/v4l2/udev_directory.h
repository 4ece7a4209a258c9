#pragma once
// The seam around libudev: what the backend reads about video4linux devices, and their hot-plug
// events. Tests feed device properties through a fake.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pavisto::platform::v4l2 {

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

// One hot-plug event. The kernel announces every change itself; when the udev daemon runs, it
// sends its own copy (same sequence number) once its rules have run, with the properties filled in.
struct UdevEvent {
    std::string action;  // "add", "remove", "change", ...
    bool fromKernel = false;
    std::uint64_t seqnum = 0;
    UdevDevice device;
};

class UdevDirectory {
public:
    using EventHandler = std::function<void(UdevEvent event)>;

    virtual ~UdevDirectory() = default;
    // Whether the udev daemon runs: only then do properties get filled in and udev's events flow.
    virtual bool daemonActive() = 0;
    // The video4linux devices present now. Safe from any thread.
    virtual std::vector<UdevDevice> videoDevices() = 0;
    // Starts delivering the video4linux events of both the kernel and udev to `onEvent`, on a
    // thread of the directory's own, each source in its own order. False when events cannot be
    // watched.
    virtual bool watch(EventHandler onEvent) = 0;
};

std::unique_ptr<UdevDirectory> makeLibudevDirectory();

}  // namespace pavisto::platform::v4l2
