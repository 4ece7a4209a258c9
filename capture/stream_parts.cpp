/*
 * Makes the JPEG for a stream part. make takes over the camera's bytes directly, parks the job in
 * next_, or has start encode it on encodeOn_ and finish on work_. Either way the result is stored
 * for partOf before done runs, so done can already ask for it.
 */
#include "capture/stream_parts.h"

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "capture/stream_encoder.h"

namespace pavisto {

namespace {

SharedBytes shared(std::string_view jpeg) { return std::make_shared<const std::string>(jpeg); }

}  // namespace

StreamParts::StreamParts(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work)
    : encodeOn_(std::move(encodeOn)), work_(std::move(work)) {}

SharedBytes StreamParts::partOf(const platform::FramePtr& frame) const {
    return frame && lastFrame_.lock() == frame ? lastPart_ : nullptr;
}

void StreamParts::make(platform::FramePtr frame, Done done) {
    if (const auto jpeg = jpegAsItCame(*frame)) {
        lastFrame_ = frame;
        lastPart_ = shared(*jpeg);
        done(lastPart_);
        return;
    }
    if (busy_) {
        // A job replaced here is dropped and its done never called: with frame 1 encoding while 2
        // and then 3 arrive, 1 and 3 are handed over.
        next_ = Job{std::move(frame), std::move(done)};
        return;
    }
    start({std::move(frame), std::move(done)});
}

void StreamParts::start(Job job) {
    busy_ = true;
    boost::asio::post(encodeOn_, [self = shared_from_this(), job = std::move(job)]() mutable {
        SharedBytes part;
        if (const auto jpeg = threadStreamEncoder().streamJpeg(*job.frame)) part = shared(*jpeg);
        boost::asio::post(self->work_, [self, job = std::move(job), part = std::move(part)] {
            self->busy_ = false;
            self->lastFrame_ = job.frame;
            self->lastPart_ = part;
            job.done(part);
            // exchange empties next_, which a plain move would leave engaged.
            if (auto next = std::exchange(self->next_, std::nullopt)) self->start(std::move(*next));
        });
    });
}

}  // namespace pavisto
