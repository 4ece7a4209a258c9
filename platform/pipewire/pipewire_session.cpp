#include "platform/pipewire/pipewire_session.h"

namespace pavisto::platform::pipewire {
namespace {

// How long a node may take to agree on a format: a camera that must power up takes a while.
constexpr std::chrono::milliseconds negotiationLimit{5000};

}  // namespace

PipewireSession::~PipewireSession() { stopRunning(); }

bool PipewireSession::accepts(const PipewireInput& input) { return input.stream->connect(negotiationLimit); }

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
