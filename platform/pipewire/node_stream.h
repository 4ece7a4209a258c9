#pragma once
// A stream from one camera node: connected when a session takes the device, negotiated to one
// of the formats a frame can hold, and handing each buffer over as a Frame while running.
//
// A raw picture is the node's buffer itself, lent out as V4L2 lends the driver's: the buffer goes
// back to the stream once the last frame that holds it lets go, from whichever thread, as long as
// the stream keeps enough buffers for the camera to go on with; otherwise, and for a camera's
// JPEG (whose tables may need putting in), the picture is copied and the buffer goes back at
// once. A lent buffer's memory stays mapped while a frame shows it, even when the daemon takes
// its buffers back (the camera unplugged, the daemon gone), and the stream is let go of only
// once no frame holds one of its buffers, so the camera never writes into a picture a frame
// still shows.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/frame.h"
#include "platform/pipewire/daemon_connection.h"
#include "platform/pipewire/stream_formats.h"

namespace pavisto::platform::pipewire {

class NodeStream {
public:
    using Sink = std::function<void(FramePtr)>;

    // Nothing happens until connect.
    NodeStream(std::shared_ptr<DaemonConnection> connection, std::string serial);
    ~NodeStream();
    NodeStream(const NodeStream&) = delete;
    NodeStream& operator=(const NodeStream&) = delete;

    // Links to the node and waits until a format is agreed: false when the node refuses, offers
    // nothing we read, or does not answer in `limit`. Waits: never on work.
    bool connect(std::chrono::milliseconds limit);
    bool connected();
    // Frames go to `sink` on the loop thread from now on; an empty sink stops them.
    void deliver(Sink sink);
    // No more frames; the node is let go of once no frame holds one of its buffers.
    void disconnect();

    std::optional<Negotiated> format();

private:
    // What lent frames share with the stream: they keep it until they let go.
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace pavisto::platform::pipewire
