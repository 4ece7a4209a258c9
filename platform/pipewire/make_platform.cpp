// The PipeWire backend alone as a program's platform: what tavimo-pavisto-pipewire runs on, a
// build for trying the backend end to end, on a daemon without cameras too.

#include "platform/pipewire/pipewire_platform.h"
#include "platform/pipewire/pipewire_session.h"

namespace pavisto::platform {
namespace {

// Where no PipeWire daemon answers: no cameras, and nothing to grant.
class NoSession final : public CapturePlatform {
public:
    std::int32_t allowScreenCaptureDevices() override { return 0; }
    std::vector<DeviceInfo> devices() override { return {}; }
    void observeDevices(ConnectedHandler, DisconnectedHandler) override {}
    int authorizationStatus() override { return denied; }
    void requestAccess(AccessCompletion completion) override { completion(false); }
    InputResult makeInput(const DeviceInfo&) override { return {nullptr, "no PipeWire session"}; }
    // Takes no input: nothing is ever opened.
    std::unique_ptr<CaptureSession> makeSession() override { return std::make_unique<pipewire::PipewireSession>(); }
};

}  // namespace

std::unique_ptr<CapturePlatform> makePlatform(boost::asio::any_io_executor work) {
    if (auto platform = pipewire::openPipewirePlatform(work)) return platform;
    return std::make_unique<NoSession>();
}

}  // namespace pavisto::platform
