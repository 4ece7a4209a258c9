#include "platform/video_output.h"

#include <boost/asio/post.hpp>

namespace pavisto::platform {

void VideoOutput::setSampleBufferDelegate(FrameDelegate* delegate, boost::asio::any_io_executor queue) {
    delegate_ = delegate;
    queue_ = std::move(queue);
}

void VideoOutput::offer(FramePtr frame) {
    if (!frame || !queue_) return;
    auto self = shared_from_this();
    if (!discardsLate_) {
        boost::asio::post(queue_, [self, frame = std::move(frame)]() mutable { self->deliver(std::move(frame)); });
        return;
    }
    // Only the offer that fills an empty slot posts; the delivery empties it again, so every
    // frame that lands in the slot is either delivered by that post or replaced by a newer one.
    if (waiting_.exchange(std::move(frame)) == nullptr) {
        boost::asio::post(queue_, [self] { self->deliver(self->waiting_.exchange(nullptr)); });
    }
}

void VideoOutput::deliver(FramePtr frame) {
    if (running_ && delegate_ && frame) delegate_->captureOutput(std::move(frame));
}

}  // namespace pavisto::platform
