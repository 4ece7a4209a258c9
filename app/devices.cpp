#include "app/devices.h"

#include <boost/asio/post.hpp>

#include "base/utf8.h"

namespace pavisto {

void allowScreenCaptureDevices(App& app) {
    const std::int32_t status = app.platform.allowScreenCaptureDevices();
    if (status != 0)
        app.events.logError("could not allow screen capture devices (status " + std::to_string(status) + ")");
}

std::vector<platform::DeviceInfo> screenCaptureDevices(App& app) {
    return app.platform.devices();
}

void emitDevices(App& app) {
    Event list = Event::array();
    for (const auto& device : screenCaptureDevices(app)) {
        // Names and models come from hardware; repair them so one odd device cannot silence the
        // whole event. The id stays as discovered: requests must match it byte for byte.
        list.push_back({{"id", device.id}, {"name", validUtf8(device.name)}, {"model", validUtf8(device.model)}});
    }
    app.events.emit({{"event", "devices"}, {"devices", std::move(list)}});
}

std::string_view permissionStatus(int platformStatus) {
    switch (platformStatus) {
    case platform::authorized: return "granted";
    case platform::notDetermined: return "undetermined";
    default: return "denied";
    }
}

void emitPermission(App& app) {
    app.events.emit({{"event", "permission"}, {"status", permissionStatus(app.platform.authorizationStatus())}});
}

void observeHotplug(App& app) {
    app.platform.observeDevices(
        [&app] { boost::asio::post(app.work, [&app] { emitDevices(app); }); },
        [&app](std::optional<std::string> id) {
            boost::asio::post(app.work, [&app, id = std::move(id)] {
                if (id) app.captures.drop(*id);
                emitDevices(app);
            });
        });
}

}  // namespace pavisto
