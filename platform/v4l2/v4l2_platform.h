#pragma once
// The capture platform on Linux: V4L2 capture nodes, found and watched through udev.

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/platform.h"
#include "platform/v4l2/device_io.h"
#include "platform/device_roster.h"
#include "platform/v4l2/node_probe.h"
#include "platform/v4l2/udev_directory.h"

namespace pavisto::platform::v4l2 {

class V4l2Platform final : public CapturePlatform {
public:
    // How long a kernel event waits for udev's copy of it before it counts on its own. udev takes
    // tens of milliseconds per event; only a daemon that runs but does not answer costs this wait.
    static constexpr std::chrono::milliseconds udevGraceDefault{2000};

    V4l2Platform(boost::asio::any_io_executor work, DeviceIo& io, std::unique_ptr<UdevDirectory> directory,
                 std::chrono::milliseconds udevGrace = udevGraceDefault);

    // Every streaming capture node (single- or multi-planar); metadata, output and touch nodes are
    // left out. A node we may not open is still listed when udev says it captures, so that a parent
    // sees the device and the refused permission together. Work queue only.
    std::vector<DeviceInfo> devices() override;
    // The handlers run in work items: the connected one when a node that would be listed arrives,
    // the disconnected one when a listed node goes (see DeviceRoster), from udev's events or, while
    // its daemon does not answer, the kernel's.
    void observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) override;
    // Authorized when every video node may be opened, denied when one may not.
    int authorizationStatus() override;
    // Nothing to ask: the answer is the status now, given at once.
    void requestAccess(AccessCompletion completion) override;
    // Work queue only.
    InputResult makeInput(const DeviceInfo& device) override;
    std::unique_ptr<CaptureSession> makeSession() override;

private:
    struct Listed {
        DeviceInfo info;
        std::string devnode;
    };

    // Whether discovery lists the node; what it says of itself when we may open it.
    bool listable(const UdevDevice& device, bool daemon, NodeDescription& description);
    std::vector<Listed> discover();
    // Work queue only: events from the watcher, and kernel events whose udev copy is overdue.
    void hotplug(UdevEvent event);
    // Whether the event took effect: a removal, or an arrival of a node that is listed.
    bool apply(const UdevEvent& event);
    void markHandled(std::uint64_t seqnum);
    void awaitOverdue();
    void releaseOverdue();
    bool udevAnswers();

    boost::asio::any_io_executor work_;
    DeviceIo& io_;
    std::unique_ptr<UdevDirectory> directory_;
    std::shared_ptr<DeviceRoster> roster_;  // keyed by sysfs path; lives on work; sessions share it
    std::map<std::string, std::string> devnodes_;  // id -> device node, from the last discovery
    bool observing_ = false;

    const std::chrono::milliseconds udevGrace_;
    // Kernel events waiting for udev's copy, by sequence number, with when they stop waiting.
    std::map<std::uint64_t, std::pair<UdevEvent, std::chrono::steady_clock::time_point>> awaitingUdev_;
    boost::asio::steady_timer overdue_;
    // A kernel event went unanswered: udev's daemon is gone or stuck, so nodes are taken as they are.
    bool udevSilent_ = false;
    // Sequence numbers of recent events that are done with, so that their twins change nothing.
    std::set<std::uint64_t> handled_;
    // Posted work checks this, so events that outlive the platform touch nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The platform on this system's video nodes and udev.
std::unique_ptr<CapturePlatform> openPlatform(boost::asio::any_io_executor work);

}  // namespace pavisto::platform::v4l2
