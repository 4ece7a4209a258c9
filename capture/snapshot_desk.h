#pragma once
// A capture's snapshot requests. One that comes while there is a frame worth showing is answered
// with it; one that comes before the first frame, or while the device has stopped delivering,
// waits for the next frame, and is told none came once its deadline has passed. The PNGs are made
// on a thread of their own, so streams keep their pace meanwhile (a full-size PNG takes 40-100
// ms), one at a time per capture (capture/frame_jobs.h): a frame is encoded once however many
// requests it answers, and a flood of requests holds two frames at most. Answers go out in the
// order the requests came, also after the capture has stopped. Work queue only.

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "capture/frame_jobs.h"
#include "capture/viewer.h"
#include "platform/frame.h"

namespace pavisto {

class SnapshotDesk {
public:
    // Encodes on `encodeOn`, answers on `work`.
    SnapshotDesk(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work);

    // Answers `request` with `frame`'s PNG.
    void answer(std::shared_ptr<SnapshotRequest> request, const platform::FramePtr& frame);
    // `request` waits for the next frame until `deadline`.
    void wait(std::shared_ptr<SnapshotRequest> request, TimePoint deadline);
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
        std::shared_ptr<SnapshotRequest> request;
    };

    std::vector<Waiting> waiting_;
    const std::shared_ptr<FrameJobs<SnapshotRequest>> pngs_;
};

}  // namespace pavisto
