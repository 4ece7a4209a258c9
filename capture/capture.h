#pragma once
// One opened device: its session, latest frame, watchers and parked snapshot requests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "capture/capture_context.h"
#include "platform/platform.h"
#include "capture/snapshot_encoder.h"
#include "capture/stream_parts.h"
#include "capture/viewer.h"

namespace pavisto {

struct SnapshotWaiter {
    TimePoint deadline;
    std::shared_ptr<Viewer> client;
};

class Capture final : public platform::FrameDelegate, public std::enable_shared_from_this<Capture> {
public:
    // Opens the device and starts its session; nothing when it cannot be opened (diagnosed here).
    static std::shared_ptr<Capture> open(const CaptureContext& context, platform::CapturePlatform& platform,
                                         platform::DeviceInfo device);
    ~Capture() override;

    void emitState();
    void stop();

    // Frame intake, on work.
    void captureOutput(platform::FramePtr frame) override;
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
    // When the device made the last frame sent for encoding (the frames' own times).
    TimePoint lastEncodeAt = distantPast;
    std::optional<TimePoint> idleSince;
    std::vector<std::shared_ptr<Viewer>> clients;
    std::vector<SnapshotWaiter> snapshotWaiters;

private:
    Capture(const CaptureContext& context, std::unique_ptr<platform::CaptureSession> session,
            platform::DeviceInfo device);
    void pruneClosedClients();
    // Sends a part made for every watcher, or for those waiting for their first one.
    void fanOut(const SharedBytes& part, bool everyone);

    std::shared_ptr<platform::VideoOutput> output_;
    const std::shared_ptr<SnapshotEncoder> snapshotEncoder_;
    const std::shared_ptr<StreamParts> streamParts_;
    // Watchers attached while a frame was held whose part was not made yet.
    std::vector<std::shared_ptr<Viewer>> joining_;
};

}  // namespace pavisto
