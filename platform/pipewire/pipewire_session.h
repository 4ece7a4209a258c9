#pragma once
// A capture session on one PipeWire camera node: the node as input, its stream's frames offered
// to the video output.

#include <memory>
#include <string>

#include "platform/pipewire/node_stream.h"
#include "platform/platform.h"
#include "platform/session_of.h"

namespace pavisto::platform::pipewire {

// A camera node chosen for opening. Its stream links when a session asks whether it can take it.
class PipewireInput final : public DeviceInput {
public:
    PipewireInput(std::unique_ptr<NodeStream> stream, std::string id) : stream(std::move(stream)), id(std::move(id)) {}

    const std::unique_ptr<NodeStream> stream;
    const std::string id;
};

class PipewireSession final : public SessionOf<PipewireInput> {
public:
    ~PipewireSession() override;

    // On work. Stop returns once no more frames can come; the node is let go of once no frame
    // holds one of its buffers.
    void startRunning() override;
    void stopRunning() override;

private:
    // Links to the node and agrees on a format: false when it is gone or offers nothing we read.
    bool accepts(const PipewireInput& input) override;

    bool running_ = false;
};

}  // namespace pavisto::platform::pipewire
