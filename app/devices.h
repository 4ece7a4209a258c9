#pragma once
// Device discovery, the camera permission report and hot-plug.

#include <string_view>
#include <vector>

#include "app/app.h"

namespace pavisto {

// Logs the platform's status when it refuses; start-up carries on either way.
void allowScreenCaptureDevices(App& app);
std::vector<platform::DeviceInfo> screenCaptureDevices(App& app);
void emitDevices(App& app);
// "granted", "undetermined" or "denied" for a platform authorization status.
std::string_view permissionStatus(int platformStatus);
void emitPermission(App& app);
// Installs the connected and disconnected handlers; they only queue work on `work`. A device that
// goes away has its capture dropped before the new list is reported.
void observeHotplug(App& app);

}  // namespace pavisto
