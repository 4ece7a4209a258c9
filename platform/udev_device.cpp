/*
 * Copies what libudev knows of a video node into a plain UdevDevice that owns its strings and
 * needs no libudev object afterwards. readUdevDevice looks a node up by its sysfs path and passes
 * it to describeUdevDevice, which also takes a device the caller already has.
 */
#include "platform/udev_device.h"

#include <libudev.h>

namespace pavisto::platform {
namespace {

// libudev returns null for a value that is missing, and constructing a std::string from null is
// undefined.
std::string text(const char* value) { return value ? value : ""; }

}  // namespace

const std::string& UdevDevice::property(const std::string& key) const {
    // Static, so the reference returned for an absent key stays valid.
    static const std::string none;
    const auto found = properties.find(key);
    return found == properties.end() ? none : found->second;
}

UdevDevice describeUdevDevice(udev_device* device, bool present) {
    UdevDevice described;
    described.syspath = text(udev_device_get_syspath(device));
    described.devpath = text(udev_device_get_devpath(device));
    described.sysname = text(udev_device_get_sysname(device));
    described.devnode = text(udev_device_get_devnode(device));
    // A negative result is an error code and must not count as initialized.
    described.initialized = udev_device_get_is_initialized(device) > 0;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(device))
        described.properties[text(udev_list_entry_get_name(entry))] = text(udev_list_entry_get_value(entry));
    if (present) {
        described.index = text(udev_device_get_sysattr_value(device, "index"));
        // Parents belong to their child; they are not unreferenced.
        for (udev_device* parent = udev_device_get_parent(device); parent; parent = udev_device_get_parent(parent))
            described.ancestors.push_back({text(udev_device_get_subsystem(parent)),
                                           text(udev_device_get_devtype(parent)),
                                           text(udev_device_get_sysname(parent))});
        // Finds the nearest parent of this type, passing over the interface: from "1-2:1.0" it
        // reaches "1-2", which carries the ids and strings.
        if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
            described.usbVendorId = text(udev_device_get_sysattr_value(usb, "idVendor"));
            described.usbProductId = text(udev_device_get_sysattr_value(usb, "idProduct"));
            described.usbManufacturer = text(udev_device_get_sysattr_value(usb, "manufacturer"));
            described.usbProduct = text(udev_device_get_sysattr_value(usb, "product"));
            described.usbSerial = text(udev_device_get_sysattr_value(usb, "serial"));
        }
    }
    return described;
}

std::optional<UdevDevice> readUdevDevice(const std::string& syspath) {
    // libudev objects are not thread-safe: a context of its own for each read.
    udev* context = udev_new();
    if (!context) return std::nullopt;
    std::optional<UdevDevice> found;
    if (udev_device* device = udev_device_new_from_syspath(context, syspath.c_str())) {
        found = describeUdevDevice(device, true);
        // Everything in `found` is a copy by now, so the device and then its context can be
        // released.
        udev_device_unref(device);
    }
    udev_unref(context);
    return found;
}

}  // namespace pavisto::platform
