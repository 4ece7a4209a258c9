#pragma once
// A udev directory the test fills in: the devices enumeration finds, and events it sends as the
// watcher thread would.

#include <string>
#include <vector>

#include "capture/platform/v4l2/udev_directory.h"

namespace pavisto::platform::v4l2::testing {

class FakeUdev final : public UdevDirectory {
public:
    bool daemonActive() override { return daemon; }
    std::vector<UdevDevice> videoDevices() override { return devices; }
    bool watch(EventHandler onEvent) override {
        handler = std::move(onEvent);
        return true;
    }

    // What a udev monitor would hand over; a removed device carries no sysfs attributes.
    void send(const std::string& action, UdevDevice device) {
        if (action == "remove") device.index.clear();
        if (handler) handler(action, std::move(device));
    }

    bool daemon = true;
    std::vector<UdevDevice> devices;
    EventHandler handler;
};

// A capture node of a USB camera as udev describes it.
inline UdevDevice usbNode(const std::string& sysname, const std::string& index, const std::string& serial,
                          const std::string& port = "1-2") {
    UdevDevice device;
    device.sysname = sysname;
    device.devnode = "/dev/" + sysname;
    device.devpath = "/devices/pci0000:00/0000:00:14.0/usb1/" + port + "/" + port + ":1.0/video4linux/" + sysname;
    device.syspath = "/sys" + device.devpath;
    device.index = index;
    device.properties = {
        {"ID_BUS", "usb"},
        {"ID_VENDOR_ID", "046d"},
        {"ID_MODEL_ID", "085e"},
        {"ID_VENDOR_FROM_DATABASE", "Logitech, Inc."},
        {"ID_MODEL_FROM_DATABASE", "BRIO Ultra HD Webcam"},
        {"ID_PATH", "pci-0000:00:14.0-usb-0:" + port.substr(2) + ":1.0"},
        {"ID_V4L_CAPABILITIES", ":capture:"},
        {"ID_V4L_PRODUCT", "Logitech BRIO"},
    };
    device.properties["ID_SERIAL"] = serial.empty() ? "046d_Logitech_BRIO" : "046d_Logitech_BRIO_" + serial;
    if (!serial.empty()) device.properties["ID_SERIAL_SHORT"] = serial;
    return device;
}

}  // namespace pavisto::platform::v4l2::testing
