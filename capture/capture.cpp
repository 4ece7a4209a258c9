#include "capture/capture.h"

namespace pavisto {

Capture::Capture(const CaptureContext& context, std::unique_ptr<platform::CaptureSession> session,
                 platform::DeviceInfo device)
    : context(context), device(std::move(device)), session(std::move(session)), startedAt(context.clock.now()),
      idleSince(startedAt),
      snapshotEncoder_(std::make_shared<SnapshotEncoder>(context.snapshotEncoding, context.work)),
      streamParts_(std::make_shared<StreamParts>(context.streamEncoding, context.work)) {}

Capture::~Capture() {
    // The output does not own its delegate: no delivery may reach this object once it is gone.
    if (output_) output_->setRunning(false);
}

std::shared_ptr<Capture> Capture::open(const CaptureContext& context, platform::CapturePlatform& platform,
                                       platform::DeviceInfo device) {
    std::shared_ptr<Capture> capture(new Capture(context, platform.makeSession(), std::move(device)));
    const std::string& name = capture->device.name;

    platform::InputResult opened = platform.makeInput(capture->device);
    if (!opened.input) {
        context.events.logError("could not open " + name + ": " + opened.errorDescription);
        return nullptr;
    }
    if (!capture->session->canAddInput(*opened.input)) {
        context.events.logError("cannot add " + name + " to a capture session");
        return nullptr;
    }
    capture->session->addInput(std::move(opened.input));

    capture->output_ = std::make_shared<platform::VideoOutput>();
    // Frames as the device makes them: each is converted only when something needs its pixels.
    capture->output_->setVideoSettings(platform::VideoOutput::pixelFormatDevice);
    capture->output_->setAlwaysDiscardsLateVideoFrames(true);
    capture->output_->setSampleBufferDelegate(capture.get(), context.work);
    if (!capture->session->canAddOutput(*capture->output_)) return nullptr;
    capture->session->addOutput(capture->output_);

    capture->session->startRunning();
    capture->emitState();
    return capture;
}

void Capture::emitState() {
    const char* state = live ? "live" : reportedWaiting ? "waiting" : "starting";
    context.events.emit(
        {{"event", "state"}, {"id", device.id}, {"state", state}, {"width", width}, {"height", height}});
}

void Capture::stop() {
    session->stopRunning();
    for (auto& client : clients) client->close();
    for (auto& waiter : snapshotWaiters) waiter.client->close();
    clients.clear();
    joining_.clear();
    snapshotWaiters.clear();
}

void Capture::pruneClosedClients() {
    std::erase_if(clients, [](const std::shared_ptr<Viewer>& client) { return client->closed(); });
}

}  // namespace pavisto
