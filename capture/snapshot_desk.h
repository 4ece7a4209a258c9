#pragma once
// A capture's snapshot requests. One that comes while there is a frame worth showing is answered
// with it; one that comes before the first frame, or while the device has stopped delivering,
// waits for the next frame, and is told none came once its deadline has passed. Work queue only.

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "capture/snapshot_encoder.h"
#include "capture/viewer.h"
#include "platform/frame.h"

namespace pavisto {

class SnapshotDesk {
public:
    // Encodes on `encodeOn`, answers on `work`.
    SnapshotDesk(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work);

    // Answers `viewer` with `frame`'s PNG.
    void answer(std::shared_ptr<Viewer> viewer, const platform::FramePtr& frame);
    // `viewer` waits for the next frame until `deadline`.
    void wait(std::shared_ptr<Viewer> viewer, TimePoint deadline);
    // A frame came: everyone waiting is answered with it.
    void frameCame(const platform::FramePtr& frame);
    // Tells those whose deadline is `now` or earlier that no frame came.
    void expire(TimePoint now);
    // Whether a request waits for a frame or for its PNG.
    bool busy() const;
    // Closes every waiting request unanswered and forgets it; PNGs under way still go out.
    void closeAll();

private:
    struct Waiting {
        TimePoint deadline;
        std::shared_ptr<Viewer> viewer;
    };

    std::vector<Waiting> waiting_;
    const std::shared_ptr<SnapshotEncoder> encoder_;
};

}  // namespace pavisto
