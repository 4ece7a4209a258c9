#pragma once
// The capture platform on Linux: V4L2 capture nodes, found and watched through udev.

#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "capture/platform/platform.h"
#include "capture/platform/v4l2/device_io.h"
#include "capture/platform/v4l2/presence.h"
#include "capture/platform/v4l2/udev_directory.h"

namespace pavisto::platform::v4l2 {

class V4l2Platform final : public CapturePlatform {
public:
    V4l2Platform(boost::asio::any_io_executor work, DeviceIo& io, std::unique_ptr<UdevDirectory> directory);

    // There is nothing to switch on: every capture node is offered.
    std::int32_t allowScreenCaptureDevices() override { return 0; }
    // Every streaming capture node (single- or multi-planar); metadata and output nodes are left
    // out. A node we may not open is still listed when udev says it captures, so that a parent
    // sees the device and the refused permission together. Work queue only.
    std::vector<DeviceInfo> devices() override;
    // The handlers run in work items; the disconnected one once per disappearance (see Presence).
    void observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) override;
    // Authorized when every video node may be opened, denied when one may not.
    int authorizationStatus() override;
    // Nothing to ask: the answer is the status now, given at once.
    void requestAccess(AccessCompletion completion) override;
    // Work queue only.
    InputResult makeInput(const DeviceInfo& device) override;
    std::unique_ptr<CaptureSession> makeSession() override;

private:
    boost::asio::any_io_executor work_;
    DeviceIo& io_;
    std::unique_ptr<UdevDirectory> directory_;
    std::shared_ptr<Presence> presence_;  // lives on work; sessions share it
    std::map<std::string, std::string> devnodes_;  // id -> device node, from the last discovery
    bool observing_ = false;
};

}  // namespace pavisto::platform::v4l2
