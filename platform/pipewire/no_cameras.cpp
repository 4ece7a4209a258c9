/*
 * Stands in for a backend when no camera can be reached: the device list stays empty, access is
 * refused, and opening a device yields a null input with the reason given at construction.
 */
#include "platform/pipewire/no_cameras.h"

#include "platform/pipewire/pipewire_session.h"

namespace pavisto::platform::pipewire {
namespace {

class NoCameras final : public CapturePlatform {
public:
    explicit NoCameras(std::string why) : why_(std::move(why)) {}

    std::vector<DeviceInfo> devices() override { return {}; }
    // Both handlers are dropped uncalled: the list never changes.
    void observeDevices(ConnectedHandler, DisconnectedHandler) override {}
    int authorizationStatus() override { return denied; }
    // Answers before returning, on the caller's own thread.
    void requestAccess(AccessCompletion completion) override { completion(false); }
    InputResult makeInput(const DeviceInfo&) override { return {nullptr, why_}; }
    // Takes no input: nothing is ever opened.
    std::unique_ptr<CaptureSession> makeSession() override { return std::make_unique<PipewireSession>(); }

private:
    const std::string why_;
};

}  // namespace

std::unique_ptr<CapturePlatform> makeNoCameras(std::string why) { return std::make_unique<NoCameras>(std::move(why)); }

}  // namespace pavisto::platform::pipewire
