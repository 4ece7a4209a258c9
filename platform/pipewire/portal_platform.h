#pragma once
// The capture platform of a sandboxed program, which reaches PipeWire only through the camera
// portal: no cameras until the person grants access, then those on the remote the portal opens.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/pipewire/portal_start.h"
#include "platform/platform.h"

namespace pavisto::platform::pipewire {

class PortalPlatform final : public CapturePlatform {
public:
    // Off the work queue: with a remote from the start, connects to it (up to 2 s).
    PortalPlatform(boost::asio::any_io_executor work, PortalStart start);
    // Waits for a remote being opened, if any (up to 2 s).
    ~PortalPlatform() override;

    // Work queue only. Empty until access is granted.
    std::vector<DeviceInfo> devices() override;
    void observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) override;
    // What the store said at start, then the answers to our requests: granted only once the
    // granted cameras are attached. Any thread; it changes on the work queue.
    int authorizationStatus() override;
    // Work queue only. AccessCamera, once for every request made until the answer is known; on a
    // grant the remote is opened and its cameras announced before the completions run, on work.
    void requestAccess(AccessCompletion completion) override;
    // Work queue only.
    InputResult makeInput(const DeviceInfo& device) override;
    std::unique_ptr<CaptureSession> makeSession() override;

    struct State;

private:
    // Posted work and the portal's answers may outlive us.
    std::shared_ptr<State> state_;
};

}  // namespace pavisto::platform::pipewire
