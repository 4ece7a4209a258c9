#pragma once
// A capture's stream parts, made away from the work queue so that it only routes, fans out and
// supervises while the picture work runs on every core (a pool shared by all captures). A camera's
// JPEG that goes out as it came is only taken over, at once, on the work queue. A part here is
// the JPEG a stream part carries, shared by every viewer it goes to.
//
// One part is made at a time per capture, so a device costs at most one thread of the pool and,
// with every capture queued in turn, devices share the cores evenly when they ask for more than
// there is. A frame that comes meanwhile waits to be made next, and a newer one takes its place:
// as soon as a part is done the newest frame's starts, so the pool never idles while devices
// wait, yet nothing older than that one frame is ever made. The last part made is kept while its
// frame lives, so a viewer that arrives for that frame gets it without a second encoding. Work
// queue only, apart from the encoding itself.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/shared_bytes.h"
#include "platform/frame.h"

namespace pavisto {

class StreamParts : public std::enable_shared_from_this<StreamParts> {
public:
    // Called on work with the part, or null when the frame could not be encoded.
    using Done = std::function<void(const SharedBytes& part)>;

    // Encodes on `encodeOn`, hands parts back on `work`.
    StreamParts(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work);

    // A part is being made.
    bool busy() const { return busy_; }
    // The last part made, if it is of `frame`; null otherwise.
    SharedBytes partOf(const platform::FramePtr& frame) const;
    // Makes the part of `frame` and hands it to `done`: now, or once the part on its way is done,
    // unless a newer frame comes before that. A camera's JPEG that goes out as it came needs no
    // encoding: its part is made at once, before this returns.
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
    SharedBytes lastPart_;
};

}  // namespace pavisto
