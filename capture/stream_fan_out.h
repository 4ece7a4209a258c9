#pragma once
// A capture's stream viewers. A frame that pacing lets through is made into one JPEG, and each
// viewer not still sending the one before gets it; the bytes are shared by all their sends.
//
// Pacing keeps a schedule: each part sent makes the next due 1/31 s later (or 1/31 s after the
// frame, when frames came slower), and a frame is streamed when the device made it no earlier
// than its due time less streamPacingTolerance. So no second holds more than 31 parts and one,
// a 60 frames/s device gives every second frame, evenly, and a 30 frames/s camera whose time
// stamps jitter by 5 ms either way keeps every frame. It measures when the device made the
// frames, so however late one reaches the work queue, it counts as made then. Work queue only.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "base/shared_bytes.h"
#include "capture/stream_jpegs.h"
#include "capture/tunables.h"
#include "capture/viewer.h"
#include "platform/frame.h"

namespace pavisto {

class StreamFanOut : public std::enable_shared_from_this<StreamFanOut> {
public:
    // Encodes on `encodeOn`, sends on `work`.
    StreamFanOut(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work);

    // The viewer's stream starts, and `held` (the capture's newest frame, if any) goes to it at once,
    // unpaced.
    void add(std::shared_ptr<Viewer> viewer, const platform::FramePtr& held);
    // A new frame from the device: made and sent if anyone watches and pacing lets it through.
    void offer(platform::FramePtr frame);
    // Whether anyone still watches; closed viewers are let go.
    bool watched();
    // Closes every viewer and forgets them.
    void closeAll();

private:
    void prune();
    // Sends a JPEG made for every viewer, or only for those waiting for their first one.
    void send(const SharedBytes& jpeg, bool everyone);

    const std::shared_ptr<StreamJpegs> jpegs_;
    std::vector<std::shared_ptr<Viewer>> viewers_;
    // Viewers added while a frame was held whose JPEG was not made yet.
    std::vector<std::shared_ptr<Viewer>> joining_;
    // When the next frame is due, by the frames' own times, in steps of exactly 1/31 s; none
    // before the first.
    using Due = std::chrono::time_point<std::chrono::steady_clock,
                                        std::common_type_t<TimePoint::duration, decltype(streamMinFrameInterval)>>;
    std::optional<Due> due_;
};

}  // namespace pavisto
