#pragma once
// A stream from one camera node: connected when a session takes the device, negotiated to one
// of the formats a frame can hold, and handing each buffer over as a Frame while running.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/camera_jpeg.h"
#include "platform/frame.h"
#include "platform/picture_buffers.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/stream_formats.h"

struct pw_stream;

namespace pavisto::platform::pipewire {

class CameraStream {
public:
    using Sink = std::function<void(FramePtr)>;

    // Nothing happens until connect.
    CameraStream(std::shared_ptr<Connection> connection, std::string serial);
    ~CameraStream();
    CameraStream(const CameraStream&) = delete;
    CameraStream& operator=(const CameraStream&) = delete;

    // Links to the node and waits until a format is agreed: false when the node refuses, offers
    // nothing we read, or does not answer in `limit`.
    bool connect(std::chrono::milliseconds limit);
    bool connected();
    // Frames go to `sink` on the loop thread from now on; an empty sink stops them.
    void deliver(Sink sink);
    // Unlinks and lets go of the node.
    void disconnect();

    std::optional<Negotiated> format();

private:
    static void onStateChanged(void* data, int old, int state, const char* error);
    static void onParamChanged(void* data, std::uint32_t id, const struct spa_pod* param);
    static void onProcess(void* data);

    std::shared_ptr<Connection> connection_;
    const std::string serial_;
    pw_stream* stream_ = nullptr;
    struct Hook;
    std::unique_ptr<Hook> hook_;
    // Loop thread, or under the lock.
    std::optional<Negotiated> negotiated_;
    bool failed_ = false;
    Sink sink_;
    // Loop thread only.
    CameraJpegReader jpegs_;
    PictureBuffers buffers_;
};

}  // namespace pavisto::platform::pipewire
