// The PipeWire backend alone as a program's platform: what tavimo-pavisto-pipewire runs on, a
// build for trying the backend end to end, on a daemon without cameras too.

#include "platform/pipewire/no_cameras.h"
#include "platform/pipewire/pipewire_platform.h"

namespace pavisto::platform {

std::unique_ptr<CapturePlatform> makePlatform(boost::asio::any_io_executor work) {
    if (auto platform = pipewire::openPipewirePlatform(work)) return platform;
    return pipewire::makeNoCameras("no PipeWire session");
}

}  // namespace pavisto::platform
