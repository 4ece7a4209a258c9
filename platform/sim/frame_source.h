#pragma once
// The frame thread of one running session: paints a frame at each tick of the device's rate
// and offers it to the session's output. It never waits for work.

#include <memory>
#include <thread>

#include "platform/sim/sim_device.h"
#include "platform/sim/stop_signal.h"
#include "platform/video_output.h"

namespace pavisto::platform::sim {

class FrameSource {
public:
    // Starts the thread; throws std::system_error when it cannot.
    FrameSource(std::shared_ptr<SimDevice> device, std::shared_ptr<VideoOutput> output);
    // Stops and joins the thread: no offer is made after it returns.
    ~FrameSource();

    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

private:
    void run();

    std::shared_ptr<SimDevice> device_;
    std::shared_ptr<VideoOutput> output_;
    StopSignal stop_;
    std::thread thread_;
};

}  // namespace pavisto::platform::sim
