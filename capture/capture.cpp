#include "capture/capture.h"

#include <boost/asio/post.hpp>

#include "capture/tunables.h"

namespace pavisto {

Capture::Capture(const CaptureContext& context, std::unique_ptr<platform::CaptureSession> session,
                 platform::DeviceInfo device, Settled settled)
    : context_(context), device_(std::move(device)), session_(std::move(session)),
      stream_(context.streamEncoding, context.work),
      snapshots_(context.snapshotEncoding, context.work), settled_(std::move(settled)),
      startedAt_(context.clock.now()), idleSince_(startedAt_) {}

Capture::~Capture() {
    // The output does not own its delegate: no delivery may reach this object once it is gone.
    if (output_) output_->setRunning(false);
}

std::shared_ptr<Capture> Capture::open(const CaptureContext& context, platform::CapturePlatform& platform,
                                       platform::DeviceInfo device, Settled settled) {
    std::shared_ptr<Capture> capture(
        new Capture(context, platform.makeSession(), std::move(device), std::move(settled)));
    platform::InputResult input = platform.makeInput(capture->device_);
    if (!input.input) {
        context.events.logError("could not open " + capture->device_.name + ": " + input.errorDescription);
        return nullptr;
    }
    capture->output_ = std::make_shared<platform::VideoOutput>();
    // Frames as the device makes them: each is converted only when something needs its pixels.
    capture->output_->setVideoSettings(platform::VideoOutput::pixelFormatDevice);
    capture->output_->setAlwaysDiscardsLateVideoFrames(true);
    capture->output_->setSampleBufferDelegate(capture.get(), context.work);
    // The device may take seconds to answer; work goes on meanwhile and hears how it went.
    boost::asio::post(context.opening, [capture, input = std::move(input.input)]() mutable {
        Outcome outcome = capture->setUp(std::move(input));
        const boost::asio::any_io_executor work = capture->context_.work;
        boost::asio::post(work, [capture = std::move(capture), outcome = std::move(outcome)]() mutable {
            capture->settle(std::move(outcome));
        });
    });
    return capture;
}

Capture::Outcome Capture::setUp(std::unique_ptr<platform::DeviceInput> input) {
    if (std::string error = input->open(); !error.empty())
        return {false, "could not open " + device_.name + ": " + error};
    if (!session_->canAddInput(*input)) return {false, "cannot add " + device_.name + " to a capture session"};
    session_->addInput(std::move(input));
    if (!session_->canAddOutput(*output_)) return {};
    session_->addOutput(output_);
    return {true, {}};
}

void Capture::settle(Outcome outcome) {
    if (!outcome.diagnostic.empty()) context_.events.logError(outcome.diagnostic);
    if (phase_ == Phase::stopped) return;
    if (!outcome.ready) {
        phase_ = Phase::failed;
        tellWaiting(Unavailable::notConnected);
        if (settled_) settled_(false);
        return;
    }
    phase_ = Phase::running;
    session_->startRunning();
    // Watched or not, the idle and waiting clocks start with the session.
    startedAt_ = context_.clock.now();
    idleSince_ = startedAt_;
    emitState();
    if (settled_) settled_(true);
    for (auto& waited : std::exchange(waiting_, {})) {
        // One that left while the device opened is owed nothing, and keeps nothing open.
        if (closed(waited)) continue;
        if (auto* viewer = std::get_if<std::shared_ptr<StreamViewer>>(&waited))
            stream(std::move(*viewer));
        else
            snapshot(std::move(std::get<std::shared_ptr<SnapshotRequest>>(waited)));
    }
}

void Capture::stream(std::shared_ptr<StreamViewer> viewer) {
    if (phase_ == Phase::opening) {
        waiting_.emplace_back(std::move(viewer));
        return;
    }
    idleSince_.reset();
    stream_.add(std::move(viewer), latest_);
}

void Capture::snapshot(std::shared_ptr<SnapshotRequest> request) {
    if (phase_ == Phase::opening) {
        waiting_.emplace_back(std::move(request));
        return;
    }
    idleSince_.reset();
    const TimePoint now = context_.clock.now();
    if (latest_ && (now - lastFrameAt_ < waitingAfter || live_)) {
        snapshots_.answer(std::move(request), latest_);
        return;
    }
    snapshots_.wait(std::move(request), now + snapshotWaitLimit);
}

void Capture::tellWaiting(Unavailable why) {
    for (auto& waited : std::exchange(waiting_, {}))
        if (!closed(waited)) std::visit([why](auto& asker) { asker->unavailable(why); }, waited);
}

bool Capture::closed(const Waiting& waited) {
    return std::visit([](const auto& asker) { return asker->closed(); }, waited);
}

void Capture::captureOutput(platform::FramePtr frame) {
    if (!frame) return;
    latest_ = frame;
    lastFrameAt_ = context_.clock.now();
    if (!live_ || frame->width != width_ || frame->height != height_) {
        live_ = true;
        width_ = frame->width;
        height_ = frame->height;
        emitState();
    }
    snapshots_.frameCame(frame);
    stream_.offer(std::move(frame));
}

bool Capture::tick(TimePoint now) {
    // Nothing is reported of a device still opening: its requests wait for the outcome.
    if (phase_ != Phase::running) return true;
    snapshots_.expire(now);

    if (live_) {
        if (now - lastFrameAt_ > waitingAfter) {
            live_ = false;
            reportedWaiting_ = true;
            latest_.reset();
            emitState();
        }
    } else if (!reportedWaiting_ && now - startedAt_ > waitingAfter) {
        reportedWaiting_ = true;
        emitState();
    }

    // A snapshot whose PNG is still being made watches too, or its capture could go first.
    if (stream_.watched() || snapshots_.busy()) {
        idleSince_.reset();
        return true;
    }
    if (!idleSince_) {
        idleSince_ = now;
        return true;
    }
    return !(now - *idleSince_ > captureIdleLimit);
}

void Capture::stop() {
    const Phase was = std::exchange(phase_, Phase::stopped);
    // An opening still under way owns the session until it settles; then it is let go unstarted.
    if (was == Phase::running) session_->stopRunning();
    tellWaiting(Unavailable::notConnected);
    stream_.closeAll();
    snapshots_.closeAll();
}

void Capture::emitState() {
    const char* state = live_ ? "live" : reportedWaiting_ ? "waiting" : "starting";
    context_.events.emit(
        {{"event", "state"}, {"id", device_.id}, {"state", state}, {"width", width_}, {"height", height_}});
}

}  // namespace pavisto
