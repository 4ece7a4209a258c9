#pragma once
// A udev directory the test fills in: the devices enumeration finds, and events it sends as the
// watcher thread would, from the kernel or from udev.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/v4l2/udev_directory.h"

namespace pavisto::platform::v4l2::testing {

class FakeUdev final : public UdevDirectory {
public:
    bool daemonActive() override { return daemon; }
    std::vector<UdevDevice> videoDevices() override { return devices; }
    bool watch(EventHandler onEvent) override {
        handler = std::move(onEvent);
        return true;
    }

    // What udev's monitor would hand over; a removed device carries no sysfs attributes. By
    // default the event is a new one, as if the kernel's copy had gone unseen.
    void send(const std::string& action, UdevDevice device, std::uint64_t seqnum = 0) {
        deliver(action, std::move(device), false, seqnum ? seqnum : ++lastSeqnum);
    }
    // The kernel's own event; returns its sequence number, which udev's copy repeats.
    std::uint64_t sendFromKernel(const std::string& action, UdevDevice device) {
        device.properties.clear();  // the kernel sends none of udev's properties
        device.initialized = false;
        deliver(action, std::move(device), true, ++lastSeqnum);
        return lastSeqnum;
    }

    bool daemon = true;
    std::vector<UdevDevice> devices;
    EventHandler handler;
    std::uint64_t lastSeqnum = 0;

private:
    void deliver(const std::string& action, UdevDevice device, bool fromKernel, std::uint64_t seqnum) {
        if (action == "remove") {  // sysfs is gone by then
            device.index.clear();
            device.ancestors.clear();
            device.usbVendorId = device.usbProductId = device.usbManufacturer = device.usbProduct = device.usbSerial = {};
        }
        if (handler) handler({action, fromKernel, seqnum, std::move(device)});
    }
};

// A capture node of a USB camera as sysfs and udev describe it.
inline UdevDevice usbNode(const std::string& sysname, const std::string& index, const std::string& serial,
                          const std::string& port = "1-2") {
    UdevDevice device;
    device.sysname = sysname;
    device.devnode = "/dev/" + sysname;
    device.devpath = "/devices/pci0000:00/0000:00:14.0/usb1/" + port + "/" + port + ":1.0/video4linux/" + sysname;
    device.syspath = "/sys" + device.devpath;
    device.index = index;
    device.ancestors = {{"usb", "usb_interface", port + ":1.0"},
                        {"usb", "usb_device", port},
                        {"usb", "usb_device", "usb1"},
                        {"pci", "", "0000:00:14.0"},
                        {"", "", "pci0000:00"}};
    device.usbVendorId = "046d";
    device.usbProductId = "085e";
    device.usbProduct = "Logitech BRIO";
    device.usbSerial = serial;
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
