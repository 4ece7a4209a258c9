#pragma once
// One open capture node and its memory-mapped streaming buffers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>
#include <vector>

#include <linux/videodev2.h>

#include "capture/platform/frame.h"
#include "capture/platform/v4l2/device_io.h"
#include "capture/platform/v4l2/frame_reader.h"

namespace pavisto::platform::v4l2 {

// Owns the descriptor. Used by one thread at a time: the work queue until the capture thread
// starts, that thread while it runs, the work queue again once it has been joined.
class Stream {
public:
    enum class End { stopped, deviceGone };

    Stream(DeviceIo& io, int fd, std::uint32_t bufferType);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Chooses a mode, maps the buffers and starts streaming. False when the node is busy, takes
    // none of the formats we read, or fails on the way; then nothing of it stays set up.
    bool prepare();
    bool prepared() const { return streaming_; }
    const PictureFormat& picture() const { return picture_; }

    // The capture loop: hands the freshest picture of every wake-up to `deliver` and puts the rest
    // back. Returns when `wakeFd` becomes readable or the device has gone; passing stream errors
    // restart the stream after a pause.
    End run(int wakeFd, const std::function<void(FramePtr)>& deliver);

    // Stops streaming, unmaps the buffers and closes the descriptor; safe to repeat.
    void release();

private:
    struct Buffer {
        const std::uint8_t* start = nullptr;
        std::size_t length = 0;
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

    DeviceIo& io_;
    int fd_;
    std::uint32_t bufferType_;
    PictureFormat picture_;
    std::vector<Buffer> buffers_;
    bool buffersRequested_ = false;
    bool streaming_ = false;
};

}  // namespace pavisto::platform::v4l2
