// tavimo-pavisto-pipewire: the PipeWire backend alone, to try it end to end whatever the daemon
// shows (not installed).

#include "app/helper_main.h"
#include "platform/pipewire/no_cameras.h"
#include "platform/pipewire/pipewire_platform.h"

namespace {

std::unique_ptr<pavisto::platform::CapturePlatform> openPipewireOnly(boost::asio::any_io_executor work) {
    namespace pipewire = pavisto::platform::pipewire;
    if (auto platform = pipewire::openPlatform(work)) return platform;
    return pipewire::makeNoCameras("no PipeWire session");
}

}  // namespace

int main() { pavisto::runHelper(openPipewireOnly); }
