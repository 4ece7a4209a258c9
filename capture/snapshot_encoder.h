#pragma once
// A capture's snapshot PNGs, encoded away from the work queue so that streams keep their pace
// while a snapshot is taken (a full-size PNG takes 40-100 ms), and answered back on it.
//
// A frame is encoded once, however many requests it answers: a request for the frame being
// encoded joins it, and the last finished PNG answers requests for its frame while that frame
// lives. One encoding runs at a time; requests for a newer frame meanwhile wait together, for
// the newest frame any of them asked for (never an older one than it asked for), so a flood of
// requests holds two frames at most. Answers go out in the order the requests came, also after
// the capture has stopped; an encoding whose requests have all gone by the time it would start is
// skipped. Work queue only, apart from the encoding itself.

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/shared_bytes.h"
#include "platform/frame.h"
#include "capture/viewer.h"

namespace pavisto {

class SnapshotEncoder : public std::enable_shared_from_this<SnapshotEncoder> {
public:
    // Encodes on `encodeOn`, answers on `work`.
    SnapshotEncoder(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work);

    // Answers `client` with `frame` as a PNG, or 500 "could not encode".
    void answer(platform::FramePtr frame, std::shared_ptr<Viewer> client);
    // Whether a request still waits for its PNG here.
    bool answering() const;

private:
    struct Job {
        platform::FramePtr frame;
        std::vector<std::shared_ptr<Viewer>> clients;
    };

    void start(std::shared_ptr<Job> job);
    // `png` is null when the frame could not be encoded.
    void finish(const std::shared_ptr<Job>& job, SharedBytes png);
    static void respond(Viewer& client, const SharedBytes& png);

    const boost::asio::any_io_executor encodeOn_;
    const boost::asio::any_io_executor work_;
    std::shared_ptr<Job> encoding_;
    std::shared_ptr<Job> waiting_;
    // The last PNG made, kept only as long as its frame lives elsewhere (as `latest`).
    std::weak_ptr<const platform::Frame> finishedFrame_;
    SharedBytes finishedPng_;
};

}  // namespace pavisto
