/*
 * Runs a simulated session: starting marks the output as running and creates the frame source, and
 * stopping undoes this in reverse order.
 */
#include "platform/sim/sim_session.h"

#include <system_error>

#include "platform/sim/sim_log.h"

namespace pavisto::platform::sim {

SimSession::~SimSession() {
    stopRunning();
}

bool SimSession::accepts(const SimInput& input) { return input.failAt != OpenStep::addInput; }

bool SimSession::accepts(const VideoOutput& output) const {
    // Simulated devices make BGRA: both settings get it.
    if (output.pixelFormat() != VideoOutput::pixelFormatDevice && output.pixelFormat() != VideoOutput::pixelFormatBGRA)
        return false;
    // An output added before the input is accepted, since the scripted failure comes with the
    // input.
    return !input_ || input_->failAt != OpenStep::addOutput;
}

void SimSession::startRunning() {
    if (running_ || !input_ || !output_) return;
    // Set before the source is tried, so stopRunning still resets the output when no thread could
    // be started.
    running_ = true;
    output_->setRunning(true);
    try {
        source_ = std::make_unique<FrameSource>(input_->device, output_);
    } catch (const std::system_error& e) {
        // The session runs without frames; the capture will report waiting.
        simLog("could not start the frames of " + jsonQuoted(input_->device->info.id) + ": " + e.what());
    }
}

void SimSession::stopRunning() {
    if (!running_) return;
    running_ = false;
    // The source goes first, while the output still counts as running.
    source_.reset();
    output_->setRunning(false);
}

}  // namespace pavisto::platform::sim
