#include "platform/v4l2/v4l2_platform.h"

#include <cerrno>

#include <boost/asio/post.hpp>

#include "platform/v4l2/v4l2_session.h"
#include "platform/udev_names.h"
#include "platform/v4l2/node_probe.h"
#include "platform/v4l2/node_stream.h"

namespace pavisto::platform::v4l2 {
namespace {

bool refused(std::error_code error) {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// udev probed the node as root. Touch sensors say they capture too, but are named v4l-touchN.
bool udevSaysCapture(const UdevDevice& device) {
    return device.sysname.starts_with("video") &&
           device.property("ID_V4L_CAPABILITIES").find(":capture:") != std::string::npos;
}

}  // namespace

V4l2Platform::V4l2Platform(boost::asio::any_io_executor work, DeviceIo& io, std::unique_ptr<UdevDirectory> directory,
                           std::chrono::milliseconds udevGrace)
    : work_(std::move(work)),
      io_(io),
      directory_(std::move(directory)),
      roster_(std::make_shared<DeviceRoster>()),
      udevGrace_(udevGrace),
      overdue_(work_) {}

bool V4l2Platform::udevAnswers() { return !udevSilent_ && directory_->daemonActive(); }

bool V4l2Platform::listable(const UdevDevice& device, bool daemon, NodeDescription& description) {
    if (device.devnode.empty()) return false;
    // Until udev has run its rules the serial and bus path are missing and the id would differ
    // from the one its add event brings; that event follows shortly.
    if (daemon && !device.initialized) return false;
    if (const std::error_code error = probeNode(io_, device.devnode, description))
        return refused(error) && udevSaysCapture(device);
    return description.captureType != 0;
}

std::vector<V4l2Platform::Listed> V4l2Platform::discover() {
    const std::vector<UdevDevice> present = directory_->videoDevices();
    const bool daemon = udevAnswers();
    std::vector<DeviceRoster::Listing> listings;
    std::vector<std::string> devnodes;
    std::set<std::string> syspaths;
    for (const UdevDevice& device : present) {
        syspaths.insert(device.syspath);
        NodeDescription description;
        if (!listable(device, daemon, description)) continue;
        listings.push_back({{device.syspath, deviceId(device), description.busInfo, device.sysname},
                            deviceName(description.card, device),
                            deviceModel(device, description.driver)});
        devnodes.push_back(device.devnode);
    }
    std::vector<Listed> listed;
    const std::vector<DeviceInfo> infos = roster_->list(listings, syspaths);
    for (std::size_t i = 0; i < infos.size(); ++i) listed.push_back({infos[i], devnodes[i]});
    return listed;
}

std::vector<DeviceInfo> V4l2Platform::devices() {
    std::vector<DeviceInfo> found;
    devnodes_.clear();
    for (Listed& node : discover()) {
        devnodes_[node.info.id] = node.devnode;
        found.push_back(std::move(node.info));
    }
    return found;
}

void V4l2Platform::observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) {
    if (observing_) return;
    observing_ = true;
    // Through work, in this order, so the handlers are in place before the first event lands.
    boost::asio::post(work_, [roster = roster_, connected = std::move(connected),
                              disconnected = std::move(disconnected)]() mutable {
        roster->setHandlers(std::move(connected), std::move(disconnected));
    });
    directory_->watch([this, work = work_, alive = std::weak_ptr<bool>(alive_)](UdevEvent event) {
        boost::asio::post(work, [this, alive, event = std::move(event)]() mutable {
            if (alive.lock()) hotplug(std::move(event));
        });
    });
}

void V4l2Platform::hotplug(UdevEvent event) {
    if (!event.fromKernel) udevSilent_ = false;
    // Each event comes twice while udev's daemon runs, in either order, and either copy may be late.
    if (event.seqnum != 0 && handled_.contains(event.seqnum)) {
        awaitingUdev_.erase(event.seqnum);
        return;
    }
    // udev's copy has its rules applied (the node's access rights): once it is handled, the
    // kernel's has nothing to add.
    if (!event.fromKernel) {
        awaitingUdev_.erase(event.seqnum);
        apply(event);
        markHandled(event.seqnum);
        return;
    }
    if (!directory_->daemonActive()) {
        if (apply(event)) markHandled(event.seqnum);
        return;
    }
    const bool idle = awaitingUdev_.empty();
    const std::uint64_t seqnum = event.seqnum;
    awaitingUdev_.insert_or_assign(seqnum, std::make_pair(std::move(event), std::chrono::steady_clock::now() + udevGrace_));
    if (idle) awaitOverdue();
}

void V4l2Platform::awaitOverdue() {
    // Sequence numbers grow with time, so the first entry is the first due.
    overdue_.expires_at(awaitingUdev_.begin()->second.second);
    overdue_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code error) {
        if (!error && alive.lock()) releaseOverdue();
    });
}

void V4l2Platform::releaseOverdue() {
    const auto now = std::chrono::steady_clock::now();
    while (!awaitingUdev_.empty() && awaitingUdev_.begin()->second.second <= now) {
        const UdevEvent event = std::move(awaitingUdev_.begin()->second.first);
        awaitingUdev_.erase(awaitingUdev_.begin());
        udevSilent_ = true;
        // A kernel event that changed nothing (the node was not ours to open yet) leaves its
        // late copy something to do.
        if (apply(event)) markHandled(event.seqnum);
    }
    if (!awaitingUdev_.empty()) awaitOverdue();
}

bool V4l2Platform::apply(const UdevEvent& event) {
    const UdevDevice& device = event.device;
    if (event.action == "remove") {
        roster_->removed(device.syspath);
        return true;
    }
    if (event.action != "add") return false;
    // Only a node that would be listed is news; a driver registers many others beside it.
    NodeDescription description;
    if (!listable(device, udevAnswers(), description)) return false;
    // An add replayed for a node that is still here (udevadm trigger) is no news either.
    const bool known = roster_->present(device.syspath);
    for (const Listed& node : discover()) {
        if (node.devnode == device.devnode) {
            if (!known) roster_->arrived(device.syspath);
            return true;
        }
    }
    return false;
}

void V4l2Platform::markHandled(std::uint64_t seqnum) {
    if (seqnum == 0) return;
    handled_.insert(seqnum);
    // Twins come within moments of each other; older numbers are long settled.
    constexpr std::size_t most = 1024;
    if (handled_.size() > most) handled_.erase(handled_.begin());
}

int V4l2Platform::authorizationStatus() {
    for (const UdevDevice& device : directory_->videoDevices()) {
        if (device.devnode.empty() || !device.sysname.starts_with("video")) continue;
        const int fd = io_.open(device.devnode, nodeOpenFlags);
        if (fd >= 0) {
            io_.close(fd);
        } else if (errno == EACCES || errno == EPERM) {
            return denied;
        }
    }
    return authorized;
}

void V4l2Platform::requestAccess(AccessCompletion completion) {
    completion(authorizationStatus() == authorized);
}

InputResult V4l2Platform::makeInput(const DeviceInfo& device) {
    auto node = devnodes_.find(device.id);
    if (node == devnodes_.end()) {
        devices();
        node = devnodes_.find(device.id);
    }
    if (node == devnodes_.end()) return {nullptr, std::system_category().message(ENODEV)};
    return {std::make_unique<V4l2Input>(io_, node->second, device.id, roster_->opened(device.id)), {}};
}

std::unique_ptr<CaptureSession> V4l2Platform::makeSession() {
    return std::make_unique<V4l2Session>(work_, roster_);
}

}  // namespace pavisto::platform::v4l2
