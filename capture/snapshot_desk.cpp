#include "capture/snapshot_desk.h"

#include <utility>

namespace pavisto {

SnapshotDesk::SnapshotDesk(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work)
    : encoder_(std::make_shared<SnapshotEncoder>(std::move(encodeOn), std::move(work))) {}

void SnapshotDesk::answer(std::shared_ptr<Viewer> viewer, const platform::FramePtr& frame) {
    if (!frame) {
        viewer->unavailable(Unavailable::noFrameYet);
        return;
    }
    encoder_->answer(frame, std::move(viewer));
}

void SnapshotDesk::wait(std::shared_ptr<Viewer> viewer, TimePoint deadline) {
    waiting_.push_back({deadline, std::move(viewer)});
}

void SnapshotDesk::frameCame(const platform::FramePtr& frame) {
    for (auto& waiting : std::exchange(waiting_, {})) answer(std::move(waiting.viewer), frame);
}

void SnapshotDesk::expire(TimePoint now) {
    std::vector<Waiting> expired;
    std::erase_if(waiting_, [&](Waiting& waiting) {
        if (waiting.deadline > now) return false;
        expired.push_back(std::move(waiting));
        return true;
    });
    for (const auto& waiting : expired) waiting.viewer->unavailable(Unavailable::noFrameInTime);
}

bool SnapshotDesk::busy() const { return !waiting_.empty() || encoder_->answering(); }

void SnapshotDesk::closeAll() {
    for (auto& waiting : waiting_) waiting.viewer->close();
    waiting_.clear();
}

}  // namespace pavisto
