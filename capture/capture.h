#pragma once
// One opened device: its session and newest frame, whether frames come, and how long it has gone
// unwatched. Its stream viewers and snapshot requests are served by the two desks it holds.

#include <memory>
#include <optional>

#include "base/clock.h"
#include "capture/capture_context.h"
#include "capture/snapshot_desk.h"
#include "capture/stream_fan_out.h"
#include "capture/viewer.h"
#include "platform/platform.h"

namespace pavisto {

class Capture final : public platform::FrameDelegate {
public:
    // Opens the device and starts its session; nothing when it cannot be opened (diagnosed here).
    static std::shared_ptr<Capture> open(const CaptureContext& context, platform::CapturePlatform& platform,
                                         platform::DeviceInfo device);
    ~Capture() override;

    const platform::DeviceInfo& device() const { return device_; }

    // A viewer of the stream, served from the newest frame on.
    void stream(std::shared_ptr<Viewer> viewer);
    // A request for the newest frame as a PNG: answered now if frames come, else at the next frame.
    void snapshot(std::shared_ptr<Viewer> viewer);
    // Frames from the device, on work.
    void captureOutput(platform::FramePtr frame) override;
    // Once a second; false when the capture has gone unwatched for longer than captureIdleLimit.
    bool tick(TimePoint now);
    // Ends the session and closes every viewer.
    void stop();

private:
    Capture(const CaptureContext& context, std::unique_ptr<platform::CaptureSession> session,
            platform::DeviceInfo device);
    void emitState();

    const CaptureContext context_;
    const platform::DeviceInfo device_;
    const std::unique_ptr<platform::CaptureSession> session_;
    std::shared_ptr<platform::VideoOutput> output_;
    const std::shared_ptr<StreamFanOut> stream_;
    SnapshotDesk snapshots_;

    platform::FramePtr latest_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    bool live_ = false;
    bool reportedWaiting_ = false;
    const TimePoint startedAt_;
    TimePoint lastFrameAt_ = distantPast;
    std::optional<TimePoint> idleSince_;
};

}  // namespace pavisto
