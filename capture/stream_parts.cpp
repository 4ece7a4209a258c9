#include "capture/stream_parts.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "capture/stream_encoder.h"

namespace pavisto {

StreamParts::StreamParts(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work, Wrap wrap)
    : encodeOn_(std::move(encodeOn)), work_(std::move(work)), wrap_(wrap) {}

SharedBytes StreamParts::partOf(const platform::FramePtr& frame) const {
    return frame && lastFrame_.lock() == frame ? lastPart_ : nullptr;
}

void StreamParts::make(platform::FramePtr frame, Done done) {
    if (const auto jpeg = jpegAsItCame(*frame)) {
        lastFrame_ = frame;
        lastPart_ = wrap_(*jpeg);
        done(lastPart_);
        return;
    }
    busy_ = true;
    boost::asio::post(encodeOn_, [self = shared_from_this(), frame = std::move(frame), done = std::move(done)]() mutable {
        SharedBytes part;
        if (const auto jpeg = threadStreamEncoder().streamJpeg(*frame)) part = self->wrap_(*jpeg);
        boost::asio::post(self->work_, [self, frame = std::move(frame), part = std::move(part),
                                        done = std::move(done)] {
            self->busy_ = false;
            self->lastFrame_ = frame;
            self->lastPart_ = part;
            done(part);
        });
    });
}

}  // namespace pavisto
