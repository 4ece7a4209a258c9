#pragma once
// A platform with no camera to be had and nothing to grant: where no PipeWire daemon answers, or
// a sandbox has no camera portal.

#include <memory>
#include <string>

#include "platform/platform.h"

namespace pavisto::platform::pipewire {

// `why` is what opening any device says.
std::unique_ptr<CapturePlatform> makeNoCameras(std::string why);

}  // namespace pavisto::platform::pipewire
