#pragma once
// The capture platform on a PipeWire session: its camera nodes, followed through the registry,
// and a stream per opened camera.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/device_roster.h"
#include "platform/pipewire/daemon_connection.h"
#include "platform/platform.h"

namespace pavisto::platform::pipewire {

class PipewirePlatform final : public CapturePlatform {
public:
    // Follows the registry from now on; waits for the daemon's answers (seconds at most), so never
    // on work. The cameras present now are listed from the work queue's next item on. With
    // `reconnect`, a daemon that goes away is sought again off work, after 1 s, then 2, 4 and
    // every 8 s, and its cameras arrive anew once one answers; a portal's remote cannot be, as
    // only the portal gives it.
    PipewirePlatform(boost::asio::any_io_executor work, std::shared_ptr<DaemonConnection> connection,
                     bool reconnect = false);
    ~PipewirePlatform() override;

    // Work queue only.
    std::vector<DeviceInfo> devices() override;
    // A camera node's arrival and removal in the registry, in work items; what came before the
    // handlers are in place is reported once they are.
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
    // What posted work, the retry timer and the loop thread's callbacks share; it outlives the
    // platform until the last of them is done.
    struct Shared;
    std::shared_ptr<Shared> shared_;
    bool observing_ = false;
};

// The session's PipeWire daemon as a capture platform, or, given `remote`, the remote a portal
// opened (the platform owns it); null when no daemon answers. Waits for the daemon: never on work.
std::unique_ptr<PipewirePlatform> openPlatform(boost::asio::any_io_executor work, int remote = -1);

}  // namespace pavisto::platform::pipewire
