#pragma once
// A capture's stream viewers. A frame that pacing lets through is made into one JPEG, and each
// viewer not still sending the one before gets it; the bytes are shared by all their sends. The
// JPEGs are made on the stream encoding pool (every core, shared by all captures), one at a time
// per capture (capture/frame_jobs.h); a camera's JPEG that goes out as it came is only taken over,
// at once, on the work queue.
//
// Pacing keeps a schedule: each part sent makes the next due 1/31 s later (or 1/31 s after the
// frame, when frames came slower), and a frame is streamed when the device made it no earlier than
// its due time less streamPacingTolerance. So no second holds more than 31 parts and one, a 60
// frames/s device gives every second frame, evenly, and a 30 frames/s camera whose time stamps
// jitter by 5 ms either way keeps every frame. It measures when the device made the frames, so
// however late one reaches the work queue, it counts as made then. Work queue only.

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "base/shared_bytes.h"
#include "capture/frame_jobs.h"
#include "capture/tunables.h"
#include "capture/viewer.h"
#include "platform/frame.h"

namespace pavisto {

class StreamDesk {
public:
    // Encodes on `encodeOn`, sends on `work`.
    StreamDesk(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work);

    // The viewer's stream starts, and `held` (the capture's newest frame, if any) goes to it at
    // once, unpaced.
    void add(std::shared_ptr<StreamViewer> viewer, const platform::FramePtr& held);
    // A new frame from the device: made and sent if anyone watches and pacing lets it through.
    void offer(platform::FramePtr frame);
    // Whether anyone still watches; closed viewers are let go.
    bool watched();
    // Closes every viewer and forgets them.
    void closeAll();

private:
    // What the JPEGs' jobs share with the desk; they may outlive it.
    struct Viewers {
        std::vector<std::shared_ptr<StreamViewer>> all;
    };

    void prune();

    const std::shared_ptr<Viewers> viewers_ = std::make_shared<Viewers>();
    const std::shared_ptr<FrameJobs<StreamViewer>> jpegs_;
    // When the next frame is due, by the frames' own times, in steps of exactly 1/31 s; none
    // before the first.
    using Due = std::chrono::time_point<std::chrono::steady_clock,
                                        std::common_type_t<TimePoint::duration, decltype(streamMinFrameInterval)>>;
    std::optional<Due> due_;
};

}  // namespace pavisto
