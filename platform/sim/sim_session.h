#pragma once
// A simulated capture session: one SimInput, one BGRA VideoOutput, and a frame thread while running.

#include <memory>
#include <optional>

#include "platform/platform.h"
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

// Used on work only, like every session.
class SimSession final : public CaptureSession {
public:
    ~SimSession() override;

    bool canAddInput(const DeviceInput& input) override;
    void addInput(std::unique_ptr<DeviceInput> input) override;
    bool canAddOutput(const VideoOutput& output) override;
    void addOutput(std::shared_ptr<VideoOutput> output) override;
    void startRunning() override;
    void stopRunning() override;

    bool running() const { return running_; }

private:
    std::unique_ptr<SimInput> input_;
    std::shared_ptr<VideoOutput> output_;
    std::unique_ptr<FrameSource> source_;
    bool running_ = false;
};

}  // namespace pavisto::platform::sim
