#pragma once
// One opened device: its session, latest frame, watchers and parked snapshot requests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "capture/capture_context.h"
#include "capture/platform/platform.h"
#include "capture/snapshot_encoder.h"
#include "capture/viewer.h"

namespace pavisto {

struct SnapshotWaiter {
    TimePoint deadline;
    std::shared_ptr<Viewer> client;
};

class Capture final : public platform::FrameDelegate {
public:
    // Opens the device and starts its session; nothing when it cannot be opened (diagnosed here).
    static std::shared_ptr<Capture> open(const CaptureContext& context, platform::CapturePlatform& platform,
                                         platform::DeviceInfo device);
    ~Capture() override;

    void emitState();
    void stop();

    // Frame intake, on work.
    void captureOutput(platform::FramePtr frame) override;
    std::optional<std::string> streamJpeg(const platform::Frame& frame);
    void addStreamClient(std::shared_ptr<Viewer> client);

    void snapshot(std::shared_ptr<Viewer> client);
    void respondSnapshot(const std::shared_ptr<Viewer>& client);

    // Once a second; false when the capture has gone unwatched for longer than captureIdleLimit.
    bool tick(TimePoint now);

    const CaptureContext context;
    const platform::DeviceInfo device;
    const std::unique_ptr<platform::CaptureSession> session;
    platform::FramePtr latest;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool live = false;
    bool reportedWaiting = false;
    const TimePoint startedAt;
    TimePoint lastFrameAt = distantPast;
    TimePoint lastEncodeAt = distantPast;
    std::optional<TimePoint> idleSince;
    std::vector<std::shared_ptr<Viewer>> clients;
    std::vector<SnapshotWaiter> snapshotWaiters;

private:
    Capture(const CaptureContext& context, std::unique_ptr<platform::CaptureSession> session,
            platform::DeviceInfo device);
    void pruneClosedClients();

    std::shared_ptr<platform::VideoOutput> output_;
    const std::shared_ptr<SnapshotEncoder> snapshotEncoder_;
};

}  // namespace pavisto
