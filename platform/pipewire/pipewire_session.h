#pragma once
// A capture session on one PipeWire camera node: the node as input, its stream's frames offered
// to the video output.

#include <memory>
#include <string>

#include "platform/pipewire/camera_stream.h"
#include "platform/platform.h"

namespace pavisto::platform::pipewire {

// A camera node chosen for opening. Its stream links when a session asks whether it can take it.
class PipewireInput final : public DeviceInput {
public:
    PipewireInput(std::unique_ptr<CameraStream> stream, std::string id) : stream(std::move(stream)), id(std::move(id)) {}

    const std::unique_ptr<CameraStream> stream;
    const std::string id;
};

class PipewireSession final : public CaptureSession {
public:
    ~PipewireSession() override;

    // Links to the node and agrees on a format: false when it is gone or offers nothing we read.
    bool canAddInput(const DeviceInput& input) override;
    void addInput(std::unique_ptr<DeviceInput> input) override;
    bool canAddOutput(const VideoOutput& output) override;
    void addOutput(std::shared_ptr<VideoOutput> output) override;
    // On work. Stop returns once no more frames can come, with the node let go of.
    void startRunning() override;
    void stopRunning() override;

private:
    std::unique_ptr<PipewireInput> input_;
    std::shared_ptr<VideoOutput> output_;
    bool running_ = false;
};

}  // namespace pavisto::platform::pipewire
