#pragma once
// One opened device: its session and newest frame, whether frames come, and how long it has gone
// unwatched. Its stream viewers and snapshot requests are served by the two desks it holds.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "capture/capture_context.h"
#include "capture/snapshot_desk.h"
#include "capture/stream_desk.h"
#include "capture/viewer.h"
#include "platform/platform.h"

namespace pavisto {

class Capture final : public platform::FrameDelegate, public std::enable_shared_from_this<Capture> {
public:
    // On work, once the device has opened and its session runs (true), or could not (false, diagnosed).
    using Settled = std::function<void(bool opened)>;

    // Starts opening the device: the steps that reach it run on context.opening, and `settled`
    // hears the outcome on work. Nothing when the platform cannot make an input (diagnosed here).
    static std::shared_ptr<Capture> open(const CaptureContext& context, platform::CapturePlatform& platform,
                                         platform::DeviceInfo device, Settled settled);
    ~Capture() override;

    const platform::DeviceInfo& device() const { return device_; }
    // Until the outcome of its opening is known.
    bool opening() const { return phase_ == Phase::opening; }

    // A viewer of the stream, served from the newest frame on. While the device opens it waits.
    void stream(std::shared_ptr<StreamViewer> viewer);
    // A request for the newest frame as a PNG: answered now if frames come, else at the next frame.
    // While the device opens it waits, then takes its turn.
    void snapshot(std::shared_ptr<SnapshotRequest> request);
    // Frames from the device, on work.
    void captureOutput(platform::FramePtr frame) override;
    // Once a second; false when the capture has gone unwatched for longer than captureIdleLimit.
    bool tick(TimePoint now);
    // Ends the session and closes every viewer; those waiting for the device to open are told it
    // is not there.
    void stop();

private:
    enum class Phase { opening, running, failed, stopped };
    // What the opening found, on its way back to work: empty when the session is ready to run.
    struct Outcome {
        bool ready = false;
        std::string diagnostic;
    };

    Capture(const CaptureContext& context, std::unique_ptr<platform::CaptureSession> session,
            platform::DeviceInfo device, Settled settled);
    // Off work: the device's input opened and added to the session, and the output after it.
    Outcome setUp(std::unique_ptr<platform::DeviceInput> input);
    // On work.
    void settle(Outcome outcome);
    // A request made while the device opens.
    using Waiting = std::variant<std::shared_ptr<StreamViewer>, std::shared_ptr<SnapshotRequest>>;

    // Those waiting for the device to open are told why they cannot be served.
    void tellWaiting(Unavailable why);
    static bool closed(const Waiting& waited);
    void emitState();

    const CaptureContext context_;
    const platform::DeviceInfo device_;
    const std::unique_ptr<platform::CaptureSession> session_;  // the opening's until it settles
    std::shared_ptr<platform::VideoOutput> output_;
    StreamDesk stream_;
    SnapshotDesk snapshots_;
    Settled settled_;

    Phase phase_ = Phase::opening;
    // Requests made while the device opens, in their order.
    std::vector<Waiting> waiting_;
    platform::FramePtr latest_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    bool live_ = false;
    bool reportedWaiting_ = false;
    TimePoint startedAt_;
    TimePoint lastFrameAt_ = distantPast;
    std::optional<TimePoint> idleSince_;
};

}  // namespace pavisto
