/*
 * Turns a frame into shared JPEG bytes, at once when the camera's own will do, otherwise by an
 * encoding on encodeOn_ whose result is posted back to work_. busy_, next_ and the last result
 * change on work_ alone, so they need no lock. A finished job starts the one left waiting.
 */
#include "capture/stream_jpegs.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "capture/stream_encoder.h"

namespace pavisto {

namespace {

SharedBytes shared(std::string_view jpeg) { return std::make_shared<const std::string>(jpeg); }

}  // namespace

StreamJpegs::StreamJpegs(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work)
    : encodeOn_(std::move(encodeOn)), work_(std::move(work)) {}

SharedBytes StreamJpegs::jpegOf(const platform::FramePtr& frame) const {
    // An expired lastFrame_ locks to null, so without the first test a null frame would match it
    // and get an old JPEG.
    return frame && lastFrame_.lock() == frame ? lastJpeg_ : nullptr;
}

void StreamJpegs::make(platform::FramePtr frame, Done done) {
    if (const auto jpeg = jpegAsItCame(*frame)) {
        lastFrame_ = frame;
        lastJpeg_ = shared(*jpeg);
        done(lastJpeg_);
        return;
    }
    if (busy_) {
        next_ = Job{std::move(frame), std::move(done)};
        return;
    }
    start({std::move(frame), std::move(done)});
}

void StreamJpegs::start(Job job) {
    busy_ = true;
    boost::asio::post(encodeOn_, [self = shared_from_this(), job = std::move(job)]() mutable {
        SharedBytes jpeg;
        // The encoder's bytes last only until this thread's next call, so they are copied here.
        if (const auto encoded = threadStreamEncoder().streamJpeg(*job.frame)) jpeg = shared(*encoded);
        boost::asio::post(self->work_, [self, job = std::move(job), jpeg = std::move(jpeg)] {
            self->busy_ = false;
            self->lastFrame_ = job.frame;
            self->lastJpeg_ = jpeg;
            job.done(jpeg);
            if (auto next = std::exchange(self->next_, std::nullopt)) self->start(std::move(*next));
        });
    });
}

}  // namespace pavisto
