#pragma once
// The capture platform of a sandboxed program, which reaches PipeWire only through the camera
// portal: no cameras until the person grants access, then those on the remote the portal opens.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/pipewire/camera_portal.h"
#include "platform/platform.h"

namespace pavisto::platform::pipewire {

class PortalPlatform final : public CapturePlatform {
public:
    // Opens the portal's remote at once when access was granted before.
    PortalPlatform(boost::asio::any_io_executor work, std::unique_ptr<CameraPortal> portal);
    ~PortalPlatform() override;

    std::int32_t allowScreenCaptureDevices() override { return 0; }
    // Work queue only. Empty until access is granted.
    std::vector<DeviceInfo> devices() override;
    void observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) override;
    // The permission store's word for us.
    int authorizationStatus() override;
    // Work queue only. AccessCamera, once for every request made while its dialog is open; on a
    // grant the remote is opened, and its cameras listed, before the completions run on work.
    void requestAccess(AccessCompletion completion) override;
    // Work queue only.
    InputResult makeInput(const DeviceInfo& device) override;
    std::unique_ptr<CaptureSession> makeSession() override;

    struct State;

private:
    boost::asio::any_io_executor work_;
    std::shared_ptr<State> state_;  // answers from the portal's thread may outlive us
};

}  // namespace pavisto::platform::pipewire
