#pragma once
// What every backend's capture session does the same: it takes one input of its own backend's
// kind and one video output that asks for frames as the device makes them, each once. A backend
// says only what its device must agree to.

#include <memory>

#include "platform/platform.h"

namespace pavisto::platform {

template <class Input>
class SessionOf : public CaptureSession {
public:
    bool canAddInput(const DeviceInput& input) final {
        const auto* own = dynamic_cast<const Input*>(&input);
        return own && !input_ && accepts(*own);
    }
    void addInput(std::unique_ptr<DeviceInput> input) final {
        if (input_ || !dynamic_cast<Input*>(input.get())) return;
        input_.reset(static_cast<Input*>(input.release()));
    }
    bool canAddOutput(const VideoOutput& output) final { return !output_ && accepts(output); }
    void addOutput(std::shared_ptr<VideoOutput> output) final {
        if (output && canAddOutput(*output)) output_ = std::move(output);
    }

protected:
    // Off the work queue: sets the device up for this session (its format, its link); false when
    // it refuses.
    virtual bool accepts(const Input& input) = 0;
    // Frames as the device makes them; a backend whose devices make BGRA takes that too.
    virtual bool accepts(const VideoOutput& output) const {
        return output.pixelFormat() == VideoOutput::pixelFormatDevice;
    }

    std::unique_ptr<Input> input_;
    std::shared_ptr<VideoOutput> output_;
};

}  // namespace pavisto::platform
