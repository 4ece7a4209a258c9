#pragma once
// The cameras the PipeWire session has now, as the work queue knows them: registry arrivals and
// removals come in from the loop thread in order, and each becomes at most one hot-plug call.
//
// A camera's id is its node's stable name, so a camera that comes back gets the id it had. Two
// nodes present at once may share a name (two instances of one virtual camera); the one that
// came second gets its registry serial appended, and an attached camera's id never changes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/pipewire/node_identity.h"

namespace pavisto::platform::pipewire {

struct Camera {
    std::uint32_t global = 0;  // the registry's id, while the node exists
    std::string serial;        // the registry's serial, never reused while the daemon runs
    DeviceInfo info;
};

// Work queue only.
class CameraList {
public:
    using Connected = std::function<void()>;
    using Disconnected = std::function<void(std::optional<std::string> id)>;

    void setHandlers(Connected connected, Disconnected disconnected);

    // A camera node appeared, with its properties and those of its device (empty if none).
    void arrived(std::uint32_t global, const Properties& node, const Properties& device);
    // A registry object went away; only listed cameras are news.
    void removed(std::uint32_t global);
    // The daemon went away, and every camera with it, each reported as it would be unplugged.
    void removeAll();

    // In the order they arrived.
    std::vector<DeviceInfo> devices() const;
    std::optional<Camera> find(const std::string& id) const;

private:
    bool taken(const std::string& id) const;

    Connected connected_;
    Disconnected disconnected_;
    std::vector<Camera> cameras_;
};

}  // namespace pavisto::platform::pipewire
