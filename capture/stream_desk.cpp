#include "capture/stream_desk.h"

#include <algorithm>
#include <string>
#include <utility>

#include "capture/stream_encoder.h"

namespace pavisto {

namespace {

SharedBytes streamPart(const platform::Frame& frame) {
    const auto jpeg = threadStreamEncoder().streamJpeg(frame);
    return jpeg ? std::make_shared<const std::string>(*jpeg) : nullptr;
}

}  // namespace

StreamDesk::StreamDesk(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work)
    : jpegs_(std::make_shared<FrameJobs<StreamViewer>>(
          std::move(encodeOn), std::move(work), streamPart,
          // A paced frame's JPEG goes to every viewer; a held frame's to those that joined for it.
          [viewers = viewers_](const SharedBytes& jpeg, std::vector<std::shared_ptr<StreamViewer>> joined,
                               bool everyone) {
              if (!jpeg) return;
              // A copy: a send may close its viewer.
              const auto receivers = everyone ? viewers->all : std::move(joined);
              for (const auto& viewer : receivers) viewer->sendFrame(jpeg);
          })) {}

void StreamDesk::add(std::shared_ptr<StreamViewer> viewer, const platform::FramePtr& held) {
    viewer->startStream();
    viewers_->all.push_back(viewer);
    if (held) jpegs_->ask(held, std::move(viewer));
}

void StreamDesk::offer(platform::FramePtr frame) {
    prune();
    if (viewers_->all.empty()) return;
    if (due_ && frame->capturedAt + streamPacingTolerance < *due_) return;
    // A frame that came late does not leave the schedule behind: what it missed is not made up.
    const Due made = frame->capturedAt;
    due_ = std::max(due_.value_or(made), made) + streamMinFrameInterval;
    // A camera's JPEG that fits needs no making.
    if (const auto asItCame = jpegAsItCame(*frame)) jpegs_->keep(frame, std::make_shared<const std::string>(*asItCame));
    jpegs_->ask(std::move(frame), nullptr);
}

bool StreamDesk::watched() {
    prune();
    return !viewers_->all.empty();
}

void StreamDesk::closeAll() {
    for (auto& viewer : viewers_->all) viewer->close();
    viewers_->all.clear();
}

void StreamDesk::prune() {
    std::erase_if(viewers_->all, [](const std::shared_ptr<StreamViewer>& viewer) { return viewer->closed(); });
}

}  // namespace pavisto
