#pragma once
// One open capture node and its memory-mapped streaming buffers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include <linux/videodev2.h>

#include "platform/frame.h"
#include "platform/v4l2/device_io.h"
#include "platform/v4l2/frame_reader.h"

namespace pavisto::platform::v4l2 {

// Owns the descriptor. Used by one thread at a time: the work queue until the capture thread
// starts, that thread while it runs, the work queue again once it has been joined.
//
// Where the driver keeps a dequeued buffer ours until we queue it again (every driver built on the
// kernel's videobuf2, which says so in its buffer capabilities), a raw frame is the driver's buffer
// itself, lent out: the buffer goes back to the driver once the last frame sharing it lets go, from
// whichever thread, and its memory stays mapped until then, even after the stream is released.
// Elsewhere (v4l2loopback 0.12 hands out its buffers again as its writer fills them) frames are
// copies. The DeviceIo outlives every frame.
class NodeStream {
public:
    enum class End { stopped, deviceGone };

    NodeStream(DeviceIo& io, int fd, std::uint32_t bufferType);
    ~NodeStream();
    NodeStream(const NodeStream&) = delete;
    NodeStream& operator=(const NodeStream&) = delete;

    // Chooses a mode, maps the buffers and starts streaming. False when the node is busy, takes
    // none of the formats we read, or fails on the way; then nothing of it stays set up.
    bool prepare();
    bool prepared() const { return streaming_; }
    const PictureFormat& picture() const { return picture_; }

    // The capture loop: hands the freshest picture of every wake-up to `deliver`, puts the rest
    // back, and gives the driver back what frames have let go of. Returns when `wakeFd` becomes
    // readable or the device has gone; passing stream errors restart the stream after a pause.
    End run(int wakeFd, const std::function<void(FramePtr)>& deliver);

    // Stops streaming, unmaps the buffers and closes the descriptor; safe to repeat.
    void release();

private:
    // One memory-mapped buffer, unmapped once the stream and every frame that holds it let go.
    struct Mapping {
        const std::uint8_t* start = nullptr;
        std::size_t length = 0;
    };
    // The buffers frames have let go of, as bits, for the capture thread to queue again; the
    // eventfd is readable while there are any.
    struct Returns {
        Returns();
        ~Returns();
        std::atomic<std::uint32_t> buffers{0};
        int eventFd = -1;
    };
    struct Filled {
        std::uint32_t index = 0;
        std::size_t offset = 0;
        std::size_t used = 0;
        bool damaged = false;
        std::chrono::steady_clock::time_point capturedAt;
    };

    bool multiPlanar() const;
    // A memory-mapped buffer of this stream's type; multi-planar streams describe `planeCount`
    // planes in `planes`.
    v4l2_buffer mmapBuffer(std::uint32_t index, v4l2_plane* planes, std::uint32_t planeCount) const;
    bool chooseFormat();
    bool mapBuffers();
    std::error_code queue(std::uint32_t index);
    std::error_code dequeue(Filled& filled);
    std::error_code takeFreshest(FrameReader& reader, const std::function<void(FramePtr)>& deliver,
                                 bool& tookAny);
    std::error_code restart();
    bool waitForWake(int wakeFd, int timeoutMs);
    void teardown();
    // The filled buffer's bytes, held by the driver's buffer until the last holder lets go.
    std::shared_ptr<const std::uint8_t> lend(const Filled& filled);
    // Queues again the buffers frames have let go of.
    std::error_code takeBack();

    DeviceIo& io_;
    int fd_;
    std::uint32_t bufferType_;
    PictureFormat picture_;
    std::vector<std::shared_ptr<const Mapping>> buffers_;
    std::shared_ptr<Returns> returns_;
    bool lends_ = false;      // the driver keeps dequeued buffers ours
    std::uint32_t lent_ = 0;  // the buffers frames hold, as bits
    bool buffersRequested_ = false;
    bool streaming_ = false;
};

}  // namespace pavisto::platform::v4l2
