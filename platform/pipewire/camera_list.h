#pragma once
// The cameras the PipeWire session has now, as the work queue knows them: registry arrivals and
// removals come in from the loop thread in order, and each becomes at most one hot-plug call.
//
// A camera's id is the one its node's identity names (platform/pipewire/node_identity.h): the same
// whenever the same camera comes back, and for a kernel camera the same as under V4L2. Cameras
// that claim one id are told apart as V4L2 nodes are (platform/id_book.h), and an attached
// camera's id never changes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/id_book.h"
#include "platform/pipewire/node_identity.h"

namespace pavisto::platform::pipewire {

struct Camera {
    std::uint32_t global = 0;  // the registry's id, while the node exists
    std::string serial;        // the registry's serial, never reused while the daemon runs
    NodeIdentity identity;
    DeviceInfo info;
};

// Work queue only.
class CameraList {
public:
    using Connected = std::function<void()>;
    using Disconnected = std::function<void(std::optional<std::string> id)>;

    struct Arrival {
        std::uint32_t global = 0;
        std::string serial;
        NodeIdentity identity;
    };

    // What came or went before the handlers were in place is reported as one connection then.
    void setHandlers(Connected connected, Disconnected disconnected);

    // Camera nodes that appeared together (those a daemon shows when we connect), in its order;
    // not `news` when they were there from the start, as nodes present then are.
    void arrived(const std::vector<Arrival>& arrivals, bool news = true);
    // A registry object went away; only listed cameras are news.
    void removed(std::uint32_t global);
    // The daemon went away, and every camera with it, each reported as it would be unplugged.
    void removeAll();

    // In the order they arrived.
    std::vector<DeviceInfo> devices() const;
    std::optional<Camera> find(const std::string& id) const;

private:
    void connected();

    Connected connected_;
    Disconnected disconnected_;
    bool unreported_ = false;
    std::vector<Camera> cameras_;
    IdBook ids_;
};

}  // namespace pavisto::platform::pipewire
