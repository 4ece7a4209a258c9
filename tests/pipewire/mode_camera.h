#pragma once
// A camera node that offers several modes, in the test's own process: GStreamer's nodes offer only
// the one their caps settled on. Its frames are grey YUY2 at whichever mode the link chose.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/pipewire/daemon_connection.h"

struct pw_stream;
struct spa_pod;

namespace pavisto::testing {

struct OfferedSize {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t rate;
};

// The colour ranges a node offers with each size.
enum class RangeOffer { unnamed, fullOrVideo, fullOnly };

class ModeCamera {
public:
    // Listed as test-camera.NAME, as scripts/pipewire-camera's nodes are; offers `sizes` in order.
    ModeCamera(const std::string& name, std::vector<OfferedSize> sizes, RangeOffer ranges = RangeOffer::unnamed);
    ~ModeCamera();
    ModeCamera(const ModeCamera&) = delete;
    ModeCamera& operator=(const ModeCamera&) = delete;

    bool ok() const { return stream_ != nullptr; }
    // The colour range of the format the link settled on (an spa_video_color_range).
    std::uint32_t negotiatedRange() const { return range_; }

private:
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
    static void onProcess(void* data);

    std::shared_ptr<platform::pipewire::DaemonConnection> connection_;
    pw_stream* stream_ = nullptr;
    struct Hook;
    std::unique_ptr<Hook> hook_;
    // Loop thread.
    std::uint32_t width_ = 0, height_ = 0;
    std::atomic<std::uint32_t> range_ = 0;
};

}  // namespace pavisto::testing
