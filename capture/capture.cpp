#include "capture/capture.h"

#include "capture/tunables.h"

namespace pavisto {

Capture::Capture(const CaptureContext& context, std::unique_ptr<platform::CaptureSession> session,
                 platform::DeviceInfo device)
    : context_(context), device_(std::move(device)), session_(std::move(session)),
      stream_(std::make_shared<StreamFanOut>(context.streamEncoding, context.work)),
      snapshots_(context.snapshotEncoding, context.work), startedAt_(context.clock.now()), idleSince_(startedAt_) {}

Capture::~Capture() {
    // The output does not own its delegate: no delivery may reach this object once it is gone.
    if (output_) output_->setRunning(false);
}

std::shared_ptr<Capture> Capture::open(const CaptureContext& context, platform::CapturePlatform& platform,
                                       platform::DeviceInfo device) {
    std::shared_ptr<Capture> capture(new Capture(context, platform.makeSession(), std::move(device)));
    const std::string& name = capture->device_.name;

    platform::InputResult opened = platform.makeInput(capture->device_);
    if (!opened.input) {
        context.events.logError("could not open " + name + ": " + opened.errorDescription);
        return nullptr;
    }
    if (!capture->session_->canAddInput(*opened.input)) {
        context.events.logError("cannot add " + name + " to a capture session");
        return nullptr;
    }
    capture->session_->addInput(std::move(opened.input));

    capture->output_ = std::make_shared<platform::VideoOutput>();
    // Frames as the device makes them: each is converted only when something needs its pixels.
    capture->output_->setVideoSettings(platform::VideoOutput::pixelFormatDevice);
    capture->output_->setAlwaysDiscardsLateVideoFrames(true);
    capture->output_->setSampleBufferDelegate(capture.get(), context.work);
    if (!capture->session_->canAddOutput(*capture->output_)) return nullptr;
    capture->session_->addOutput(capture->output_);

    capture->session_->startRunning();
    capture->emitState();
    return capture;
}

void Capture::stream(std::shared_ptr<Viewer> viewer) {
    idleSince_.reset();
    stream_->add(std::move(viewer), latest_);
}

void Capture::snapshot(std::shared_ptr<Viewer> viewer) {
    idleSince_.reset();
    const TimePoint now = context_.clock.now();
    if (latest_ && (now - lastFrameAt_ < waitingAfter || live_)) {
        snapshots_.answer(std::move(viewer), latest_);
        return;
    }
    snapshots_.wait(std::move(viewer), now + snapshotWaitLimit);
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
    stream_->offer(std::move(frame));
}

bool Capture::tick(TimePoint now) {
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
    if (stream_->watched() || snapshots_.busy()) {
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
    session_->stopRunning();
    stream_->closeAll();
    snapshots_.closeAll();
}

void Capture::emitState() {
    const char* state = live_ ? "live" : reportedWaiting_ ? "waiting" : "starting";
    context_.events.emit(
        {{"event", "state"}, {"id", device_.id}, {"state", state}, {"width", width_}, {"height", height_}});
}

}  // namespace pavisto
