#include "platform/pipewire/pipewire_session.h"

namespace pavisto::platform::pipewire {
namespace {

// How long a node may take to agree on a format: a camera that must power up takes a while.
constexpr std::chrono::milliseconds negotiationLimit{5000};

}  // namespace

PipewireSession::~PipewireSession() { stopRunning(); }

bool PipewireSession::canAddInput(const DeviceInput& input) {
    const auto* node = dynamic_cast<const PipewireInput*>(&input);
    return node && !input_ && node->stream->connect(negotiationLimit);
}

void PipewireSession::addInput(std::unique_ptr<DeviceInput> input) {
    if (input_ || !dynamic_cast<PipewireInput*>(input.get())) return;
    input_.reset(static_cast<PipewireInput*>(input.release()));
}

bool PipewireSession::canAddOutput(const VideoOutput& output) {
    return !output_ && output.pixelFormat() == VideoOutput::pixelFormatDevice;
}

void PipewireSession::addOutput(std::shared_ptr<VideoOutput> output) {
    if (!output_) output_ = std::move(output);
}

void PipewireSession::startRunning() {
    if (running_ || !input_ || !output_ || !input_->stream->connected()) return;
    running_ = true;
    output_->setRunning(true);
    input_->stream->deliver([output = output_](FramePtr frame) { output->offer(std::move(frame)); });
}

void PipewireSession::stopRunning() {
    running_ = false;
    // Under the loop's lock: once it returns, no frame is on its way from the loop thread.
    if (input_) input_->stream->disconnect();
    if (output_) output_->setRunning(false);
}

}  // namespace pavisto::platform::pipewire
