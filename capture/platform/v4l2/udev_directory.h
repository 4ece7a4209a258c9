#pragma once
// The seam around libudev: what the backend reads about video4linux devices, and their hot-plug
// events. Tests feed device properties through a fake.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pavisto::platform::v4l2 {

struct UdevDevice {
    std::string syspath;  // "/sys/devices/.../video4linux/video0"
    std::string devpath;  // "/devices/.../video4linux/video0"
    std::string sysname;  // "video0"
    std::string devnode;  // "/dev/video0"; empty when there is none
    std::string index;    // the node's "index" attribute; empty where sysfs is gone (remove events)
    bool initialized = true;  // udev has run its rules on it, so its properties are complete
    std::map<std::string, std::string> properties;
    // The USB device the node belongs to, read from sysfs (so also known without the udev daemon).
    std::string usbVendorId, usbProductId, usbManufacturer, usbProduct;

    const std::string& property(const std::string& key) const;
};

class UdevDirectory {
public:
    using EventHandler = std::function<void(const std::string& action, UdevDevice device)>;

    virtual ~UdevDirectory() = default;
    // Whether the udev daemon runs: only then do properties get filled in and events flow.
    virtual bool daemonActive() = 0;
    // The video4linux devices present now. Safe from any thread.
    virtual std::vector<UdevDevice> videoDevices() = 0;
    // Starts delivering the video4linux events ("add", "remove", ...) to `onEvent`, on a thread of
    // the directory's own, in the order udev sends them. False when events cannot be watched.
    virtual bool watch(EventHandler onEvent) = 0;
};

std::unique_ptr<UdevDirectory> makeLibudevDirectory();

}  // namespace pavisto::platform::v4l2
