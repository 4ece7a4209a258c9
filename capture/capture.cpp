#include "capture/capture.h"

#include "shell/devices.h"

namespace pavisto {

Capture::Capture(Process& process, platform::DeviceInfo device)
    : process(process), device(std::move(device)), session(process.platform.makeSession()),
      startedAt(process.clock.now()), idleSince(startedAt) {}

Capture::~Capture() {
    // The output does not own its delegate: no delivery may reach this object once it is gone.
    if (output_) output_->setRunning(false);
}

std::shared_ptr<Capture> Capture::open(Process& process, platform::DeviceInfo device) {
    std::shared_ptr<Capture> capture(new Capture(process, std::move(device)));
    const std::string& name = capture->device.name;

    platform::InputResult opened = process.platform.makeInput(capture->device);
    if (!opened.input) {
        process.events.logError("could not open " + name + ": " + opened.errorDescription);
        return nullptr;
    }
    if (!capture->session->canAddInput(*opened.input)) {
        process.events.logError("cannot add " + name + " to a capture session");
        return nullptr;
    }
    capture->session->addInput(std::move(opened.input));

    capture->output_ = std::make_shared<platform::VideoOutput>();
    capture->output_->setVideoSettings(platform::VideoOutput::pixelFormatBGRA);
    capture->output_->setAlwaysDiscardsLateVideoFrames(true);
    capture->output_->setSampleBufferDelegate(capture.get(), process.work.get_executor());
    if (!capture->session->canAddOutput(*capture->output_)) return nullptr;
    capture->session->addOutput(capture->output_);

    capture->session->startRunning();
    capture->emitState();
    return capture;
}

void Capture::emitState() {
    const char* state = live ? "live" : reportedWaiting ? "waiting" : "starting";
    process.events.emit(
        {{"event", "state"}, {"id", device.id}, {"state", state}, {"width", width}, {"height", height}});
}

void Capture::stop() {
    session->stopRunning();
    for (auto& client : clients) client->close();
    for (auto& waiter : snapshotWaiters) waiter.client->close();
    clients.clear();
    snapshotWaiters.clear();
}

void Capture::pruneClosedClients() {
    std::erase_if(clients, [](const std::shared_ptr<Client>& client) { return client->closed; });
}

std::shared_ptr<Capture> captureFor(Process& process, const std::string& id) {
    if (auto registered = process.captures.find(id); registered != process.captures.end()) return registered->second;
    for (auto& device : screenCaptureDevices(process)) {
        if (device.id != id) continue;
        auto capture = Capture::open(process, std::move(device));
        if (capture) process.captures.emplace(id, capture);
        return capture;
    }
    return nullptr;
}

}  // namespace pavisto
