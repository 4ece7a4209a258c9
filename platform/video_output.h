#pragma once
// The video data output of a capture session: where a backend's frames meet the program.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/frame.h"

namespace pavisto::platform {

// Receives the frames of one output on the output's delegate queue.
class FrameDelegate {
public:
    virtual ~FrameDelegate() = default;
    // `frame` is null for a delivery that carried no picture.
    virtual void captureOutput(FramePtr frame) = 0;
};

// Holds at most one frame waiting for the delegate queue: a frame offered while another is still
// waiting replaces it (the late one is discarded), so a busy queue costs frames, not memory.
class VideoOutput : public std::enable_shared_from_this<VideoOutput> {
public:
    // What the output asks for: frames as the device makes them (Frame's formats), or 32-bit
    // BGRA, which only sessions whose devices make BGRA accept.
    static constexpr std::uint32_t pixelFormatDevice = 0;
    static constexpr std::uint32_t pixelFormatBGRA = 0x42475241;  // 'BGRA'

    void setVideoSettings(std::uint32_t pixelFormat) { pixelFormat_ = pixelFormat; }
    std::uint32_t pixelFormat() const { return pixelFormat_; }
    void setAlwaysDiscardsLateVideoFrames(bool discard) { discardsLate_ = discard; }
    // The delegate is not owned: the session stops delivery (setRunning(false)) before it goes.
    void setSampleBufferDelegate(FrameDelegate* delegate, boost::asio::any_io_executor queue);

    // Session side, on the delegate queue: deliveries run only while running.
    void setRunning(bool running) { running_ = running; }

    // Backend side, from any thread. Backends offer pictures only; a null frame is ignored.
    void offer(FramePtr frame);

private:
    void deliver(FramePtr frame);

    std::uint32_t pixelFormat_ = pixelFormatDevice;
    bool discardsLate_ = true;
    FrameDelegate* delegate_ = nullptr;
    boost::asio::any_io_executor queue_;
    bool running_ = false;  // delegate queue only
    std::atomic<std::shared_ptr<const Frame>> waiting_;
};

}  // namespace pavisto::platform
