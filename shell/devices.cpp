/*
 * Reports the platform's capture devices and camera permission as events. A devices event carries
 * the whole list, read afresh, so the hot-plug handlers need not work out what changed. Those
 * handlers only post, which keeps device queries and changes to the captures on the work queue.
 */
#include "shell/devices.h"

#include <boost/asio/post.hpp>

#include "base/utf8.h"

namespace pavisto {

void allowScreenCaptureDevices(Process& process) {
    const std::int32_t status = process.platform.allowScreenCaptureDevices();
    // Any status but 0 is logged and nothing is thrown, so the caller goes on.
    if (status != 0)
        process.events.logError("could not allow screen capture devices (status " + std::to_string(status) + ")");
}

std::vector<platform::DeviceInfo> screenCaptureDevices(Process& process) {
    return process.platform.devices();
}

void emitDevices(Process& process) {
    Event list = Event::array();
    for (const auto& device : screenCaptureDevices(process)) {
        // Names and models come from hardware; repair them so one odd device cannot silence the
        // whole event. The id stays as discovered: requests must match it byte for byte.
        list.push_back({{"id", device.id}, {"name", validUtf8(device.name)}, {"model", validUtf8(device.model)}});
    }
    process.events.emit({{"event", "devices"}, {"devices", std::move(list)}});
}

std::string_view permissionStatus(int platformStatus) {
    // Only the two named statuses have words of their own; every other value, even one unknown
    // here such as 4, reads as denied.
    switch (platformStatus) {
    case platform::authorized: return "granted";
    case platform::notDetermined: return "undetermined";
    default: return "denied";
    }
}

void emitPermission(Process& process) {
    process.events.emit({{"event", "permission"}, {"status", permissionStatus(process.platform.authorizationStatus())}});
}

void observeHotplug(Process& process) {
    process.platform.observeDevices(
        [&process] { boost::asio::post(process.work, [&process] { emitDevices(process); }); },
        [&process](std::optional<std::string> id) {
            boost::asio::post(process.work, [&process, id = std::move(id)] {
                // Without an id no capture is dropped, but the list is still sent.
                if (id) process.captures.drop(*id);
                emitDevices(process);
            });
        });
}

}  // namespace pavisto
