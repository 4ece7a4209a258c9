#pragma once
// A simulated capture session: one SimInput, one BGRA VideoOutput, and a frame thread while running.

#include <memory>
#include <optional>

#include "platform/platform.h"
#include "platform/session_of.h"
#include "platform/sim/command.h"
#include "platform/sim/frame_source.h"
#include "platform/sim/sim_device.h"

namespace pavisto::platform::sim {

class SimInput final : public DeviceInput {
public:
    SimInput(std::shared_ptr<SimDevice> device, std::optional<OpenStep> failAt)
        : device(std::move(device)), failAt(failAt) {}

    const std::shared_ptr<SimDevice> device;
    const std::optional<OpenStep> failAt;  // the session refuses this input or the output after it
};

class SimSession final : public SessionOf<SimInput> {
public:
    ~SimSession() override;

    void startRunning() override;
    void stopRunning() override;

    bool running() const { return running_; }

private:
    // Refuses what the scenario's failOpen says; takes BGRA, which simulated devices make.
    bool accepts(const SimInput& input) override;
    bool accepts(const VideoOutput& output) const override;

    std::unique_ptr<FrameSource> source_;
    bool running_ = false;
};

}  // namespace pavisto::platform::sim
