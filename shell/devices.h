#pragma once
// Device discovery, the camera permission report and hot-plug.

#include <string_view>
#include <vector>

#include "shell/process.h"

namespace pavisto {

// Logs the platform's status when it refuses; start-up carries on either way.
void allowScreenCaptureDevices(Process& process);
std::vector<platform::DeviceInfo> screenCaptureDevices(Process& process);
void emitDevices(Process& process);
// "granted", "undetermined" or "denied" for a platform authorization status.
std::string_view permissionStatus(int platformStatus);
void emitPermission(Process& process);
// Installs the connected and disconnected handlers; they only queue work on `work`. A device that
// goes away has its capture dropped before the new list is reported.
void observeHotplug(Process& process);

}  // namespace pavisto
