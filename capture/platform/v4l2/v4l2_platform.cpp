/*
 * Lists the capture nodes, opens them by id and forwards hot-plug events to the work queue.
 * devices() probes each node and records which device path its id stands for; makeInput looks the
 * id up there and hands the opened descriptor to a Stream. One Presence is shared by the listing,
 * the event handlers, the inputs' presence numbers and the sessions, so they all refer to the same
 * disappearances.
 */
#include "capture/platform/v4l2/v4l2_platform.h"

#include <cerrno>
#include <set>

#include <boost/asio/post.hpp>

#include "capture/platform/v4l2/capture_session.h"
#include "capture/platform/v4l2/identity.h"
#include "capture/platform/v4l2/node_probe.h"
#include "capture/platform/v4l2/stream.h"

namespace pavisto::platform::v4l2 {
namespace {

bool refused(std::error_code error) {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

bool udevSaysCapture(const UdevDevice& device) {
    return device.property("ID_V4L_CAPABILITIES").find(":capture:") != std::string::npos;
}

}  // namespace

V4l2Platform::V4l2Platform(boost::asio::any_io_executor work, DeviceIo& io, std::unique_ptr<UdevDirectory> directory)
    : work_(std::move(work)), io_(io), directory_(std::move(directory)), presence_(std::make_shared<Presence>()) {}

std::vector<DeviceInfo> V4l2Platform::devices() {
    std::vector<DeviceInfo> found;
    std::map<std::string, std::string> devnodes;
    // Without the daemon no rules will run, so waiting for an initialized node would hide it for
    // good.
    const bool daemon = directory_->daemonActive();
    for (const UdevDevice& device : directory_->videoDevices()) {
        if (device.devnode.empty()) continue;
        // Until udev has run its rules the serial and bus path are missing and the id would
        // differ from the one its add event brings; that event follows shortly.
        if (daemon && !device.initialized) continue;
        NodeDescription description;
        if (const std::error_code error = probeNode(io_, device.devnode, description)) {
            // A node that may not be opened is still listed when udev calls it a capture node; any
            // other probe error drops it.
            if (!refused(error) || !udevSaysCapture(device)) continue;
        } else if (description.captureType == 0) {
            continue;
        }
        std::string id = deviceId(device);
        // Hardware that reports another's serial number must still not share its id.
        if (devnodes.contains(id)) id += "-" + device.sysname;
        devnodes[id] = device.devnode;
        presence_->remember(device.syspath, id);
        found.push_back({id, deviceName(description.card, device), deviceModel(device, description.driver)});
    }
    // Swapped in whole after the scan, so ids of nodes that have gone no longer resolve in
    // makeInput.
    devnodes_ = std::move(devnodes);
    return found;
}

void V4l2Platform::observeDevices(ConnectedHandler connected, DisconnectedHandler disconnected) {
    // A second call changes nothing: the first handlers stay and udev is watched once.
    if (observing_) return;
    observing_ = true;
    // Through work, in this order, so the handlers are in place before the first event lands.
    boost::asio::post(work_, [presence = presence_, connected = std::move(connected),
                              disconnected = std::move(disconnected)]() mutable {
        presence->setHandlers(std::move(connected), std::move(disconnected));
    });
    // The callback runs on the directory's thread, so it only posts. It captures copies of the
    // executor and the shared Presence, not `this`, and a queued event keeps Presence alive.
    directory_->watch([work = work_, presence = presence_](const std::string& action, UdevDevice device) {
        boost::asio::post(work, [presence, action, device = std::move(device)] { presence->udevEvent(action, device); });
    });
}

int V4l2Platform::authorizationStatus() {
    for (const UdevDevice& device : directory_->videoDevices()) {
        if (device.devnode.empty() || !device.sysname.starts_with("video")) continue;
        const int fd = io_.open(device.devnode, nodeOpenFlags);
        if (fd >= 0) {
            // Opening is just the test; the descriptor is not needed further. One refused node
            // makes the answer denied, while other failures, such as a busy device, are passed
            // over. With no nodes at all the answer is authorized.
            io_.close(fd);
        } else if (errno == EACCES || errno == EPERM) {
            return denied;
        }
    }
    return authorized;
}

void V4l2Platform::requestAccess(AccessCompletion completion) {
    // The completion runs before this call returns.
    completion(authorizationStatus() == authorized);
}

InputResult V4l2Platform::makeInput(const DeviceInfo& device) {
    auto node = devnodes_.find(device.id);
    if (node == devnodes_.end()) {
        // The id may belong to a node that appeared since the last scan, so scan once more before
        // giving up.
        devices();
        node = devnodes_.find(device.id);
    }
    if (node == devnodes_.end()) return {nullptr, std::system_category().message(ENODEV)};

    const int fd = io_.open(node->second, nodeOpenFlags);
    if (fd < 0) return {nullptr, std::system_category().message(errno)};
    NodeDescription description;
    std::error_code error = describeNode(io_, fd, description);
    // The node may have been renumbered to another device since it was listed.
    if (!error && description.captureType == 0) error = std::make_error_code(std::errc::no_such_device);
    if (error) {
        // Until a Stream takes the descriptor over, closing it is up to this function.
        io_.close(fd);
        return {nullptr, error.message()};
    }
    auto stream = std::make_unique<Stream>(io_, fd, description.captureType);
    // opened() may start a new presence, so it is called only once the node has been opened and
    // found to capture; a failed attempt leaves the counters alone.
    return {std::make_unique<V4l2Input>(std::move(stream), device.id, presence_->opened(device.id)), {}};
}

std::unique_ptr<CaptureSession> V4l2Platform::makeSession() {
    return std::make_unique<V4l2Session>(work_, presence_);
}

}  // namespace pavisto::platform::v4l2

namespace pavisto::platform {

std::unique_ptr<CapturePlatform> makePlatform(boost::asio::any_io_executor work) {
    return std::make_unique<v4l2::V4l2Platform>(std::move(work), v4l2::systemDeviceIo(),
                                                v4l2::makeLibudevDirectory());
}

}  // namespace pavisto::platform
