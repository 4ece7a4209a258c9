#pragma once
// The capture platform on a PipeWire session: its camera nodes, followed through the registry,
// and a stream per opened camera.

#include <cstdint>
#include <memory>
#include <set>

#include <boost/asio/any_io_executor.hpp>

#include "platform/pipewire/camera_list.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/registry_watch.h"
#include "platform/platform.h"

namespace pavisto::platform::pipewire {

class PipewirePlatform final : public CapturePlatform {
public:
    // Follows the registry from now on; the cameras present now are listed before it returns.
    PipewirePlatform(boost::asio::any_io_executor work, std::shared_ptr<Connection> connection);
    ~PipewirePlatform() override;

    std::int32_t allowScreenCaptureDevices() override { return 0; }
    // Work queue only.
    std::vector<DeviceInfo> devices() override;
    // A camera node's arrival and removal in the registry, in work items.
    void observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) override;
    // A daemon we may talk to directly hides nothing from us: granted, as for video nodes we may
    // open.
    int authorizationStatus() override;
    void requestAccess(AccessCompletion completion) override;
    // Work queue only.
    InputResult makeInput(const DeviceInfo& device) override;
    std::unique_ptr<CaptureSession> makeSession() override;
    // Whether the registry shows a camera node now. Any thread.
    bool hasCameras();

private:
    boost::asio::any_io_executor work_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<CameraList> cameras_;  // lives on work; posted work shares it
    // The camera nodes present, as the loop thread last saw them: what hasCameras() reads without
    // waiting for the work queue, which may not run yet.
    std::shared_ptr<std::set<std::uint32_t>> present_;
    std::unique_ptr<RegistryWatch> watch_;
    bool observing_ = false;
};

// The session's PipeWire daemon as a capture platform, or, given `remote`, the remote a portal
// opened (the platform owns it); null when no daemon answers.
std::unique_ptr<PipewirePlatform> openPipewirePlatform(boost::asio::any_io_executor work, int remote = -1);

}  // namespace pavisto::platform::pipewire
