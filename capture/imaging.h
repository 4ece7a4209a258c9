#pragma once
// Picture encoding for streams and snapshots. Stream encoding keeps its encoder handles and
// scratch buffers from frame to frame, so an instance is used on one thread (the work queue);
// snapshot encoding keeps nothing and runs on whichever thread encodes snapshots.

#include <memory>
#include <optional>
#include <string>

#include "capture/platform/frame.h"

namespace pavisto {

struct PixelSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The size a frame is streamed at: one uniform factor for both axes so that the longest edge is at
// most streamMaxEdge; never scaled up.
PixelSize streamSize(int width, int height);

class Imaging {
public:
    Imaging();
    ~Imaging();
    Imaging(const Imaging&) = delete;
    Imaging& operator=(const Imaging&) = delete;

    // The frame at streamSize, as a baseline JPEG at quality 72; nothing when encoding fails.
    std::optional<std::string> streamJpeg(const platform::Frame& frame);
    // The whole frame as an 8-bit RGBA PNG; nothing when rendering or encoding fails.
    static std::optional<std::string> snapshotPng(const platform::Frame& frame);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pavisto
