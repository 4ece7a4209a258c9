#include "capture/stream_fan_out.h"

#include <algorithm>
#include <utility>

#include "capture/tunables.h"

namespace pavisto {

StreamFanOut::StreamFanOut(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work)
    : jpegs_(std::make_shared<StreamJpegs>(std::move(encodeOn), std::move(work))) {}

void StreamFanOut::add(std::shared_ptr<Viewer> viewer, const platform::FramePtr& held) {
    viewer->startStream();
    viewers_.push_back(viewer);
    if (!held) return;
    if (const SharedBytes jpeg = jpegs_->jpegOf(held)) {
        viewer->sendFrame(jpeg);
        return;
    }
    // The held frame's JPEG is made for the newcomers alone, unpaced; one already on its way
    // reaches them too.
    joining_.push_back(std::move(viewer));
    if (jpegs_->busy()) return;
    jpegs_->make(held, [weak = weak_from_this()](const SharedBytes& jpeg) {
        if (auto self = weak.lock()) self->send(jpeg, false);
    });
}

void StreamFanOut::offer(platform::FramePtr frame) {
    prune();
    if (viewers_.empty()) return;
    if (due_ && frame->capturedAt + streamPacingTolerance < *due_) return;
    // A frame that came late does not leave the schedule behind: what it missed is not made up.
    const Due made = frame->capturedAt;
    due_ = std::max(due_.value_or(made), made) + streamMinFrameInterval;
    // While the last JPEG is still being made the frame waits to be made next, unless a newer one
    // comes first: never a queue of old pictures.
    jpegs_->make(std::move(frame), [weak = weak_from_this()](const SharedBytes& jpeg) {
        if (auto self = weak.lock()) self->send(jpeg, true);
    });
}

bool StreamFanOut::watched() {
    prune();
    return !viewers_.empty();
}

void StreamFanOut::closeAll() {
    for (auto& viewer : viewers_) viewer->close();
    viewers_.clear();
    joining_.clear();
}

void StreamFanOut::prune() {
    std::erase_if(viewers_, [](const std::shared_ptr<Viewer>& viewer) { return viewer->closed(); });
}

void StreamFanOut::send(const SharedBytes& jpeg, bool everyone) {
    const auto joining = std::exchange(joining_, {});
    if (!jpeg) return;
    // A copy: a send may close its viewer.
    const auto receivers = everyone ? viewers_ : joining;
    for (const auto& viewer : receivers) viewer->sendFrame(jpeg);
}

}  // namespace pavisto
