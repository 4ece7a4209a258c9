#pragma once
// A capture's stream JPEGs, made away from the work queue so that it only routes, fans out and
// supervises while the picture work runs on every core (a pool shared by all captures). A camera's
// JPEG that goes out as it came is only taken over, at once, on the work queue. Each JPEG is shared
// by every viewer it goes to.
//
// One JPEG is made at a time per capture, so a device costs at most one thread of the pool and,
// with every capture queued in turn, devices share the cores evenly when they ask for more than
// there is. A frame that comes meanwhile waits to be made next, and a newer one takes its place:
// as soon as a JPEG is done the newest frame's starts, so the pool never idles while devices
// wait, yet nothing older than that one frame is ever made. The last JPEG made is kept while its
// frame lives, so a viewer that arrives for that frame gets it without a second encoding. Work
// queue only, apart from the encoding itself.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "base/shared_bytes.h"
#include "platform/frame.h"

namespace pavisto {

class StreamJpegs : public std::enable_shared_from_this<StreamJpegs> {
public:
    // Called on work with the JPEG, or null when the frame could not be encoded.
    using Done = std::function<void(const SharedBytes& jpeg)>;

    // Encodes on `encodeOn`, hands JPEGs back on `work`.
    StreamJpegs(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work);

    // A JPEG is being made.
    bool busy() const { return busy_; }
    // The last JPEG made, if it is of `frame`; null otherwise.
    SharedBytes jpegOf(const platform::FramePtr& frame) const;
    // Makes the JPEG of `frame` and hands it to `done`: now, or once the one on its way is done,
    // unless a newer frame comes before that. A camera's JPEG that goes out as it came needs no
    // encoding: it is handed over at once, before this returns.
    void make(platform::FramePtr frame, Done done);

private:
    struct Job {
        platform::FramePtr frame;
        Done done;
    };

    void start(Job job);

    const boost::asio::any_io_executor encodeOn_;
    const boost::asio::any_io_executor work_;
    bool busy_ = false;
    std::optional<Job> next_;  // the newest frame that came while busy
    std::weak_ptr<const platform::Frame> lastFrame_;
    SharedBytes lastJpeg_;
};

}  // namespace pavisto
