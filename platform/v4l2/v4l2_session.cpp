/*
 * Opens a capture node, streams from it on a separate thread and takes both down again. open()
 * gives the input its stream, accepts() prepares it, and startRunning() hands it to the capture
 * thread, which runs until stopRunning() signals the eventfd or the device goes. The thread uses a
 * raw pointer to the input's stream, so it has to be joined before that stream may go.
 */
#include "platform/v4l2/v4l2_session.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

#include <boost/asio/post.hpp>

#include "platform/v4l2/node_probe.h"

namespace pavisto::platform::v4l2 {

std::string V4l2Input::open() {
    const int fd = io.open(devnode, nodeOpenFlags);
    if (fd < 0) return std::system_category().message(errno);
    NodeDescription description;
    std::error_code error = describeNode(io, fd, description);
    // A node that can be described but has no capture type is refused like a missing device.
    if (!error && description.captureType == 0) error = std::make_error_code(std::errc::no_such_device);
    if (error) {
        io.close(fd);
        return error.message();
    }
    stream = std::make_unique<NodeStream>(io, fd, description.captureType);
    return {};
}

V4l2Session::V4l2Session(boost::asio::any_io_executor work, std::shared_ptr<DeviceRoster> roster)
    : work_(std::move(work)), roster_(std::move(roster)) {}

V4l2Session::~V4l2Session() { stopRunning(); }

bool V4l2Session::accepts(const V4l2Input& input) { return input.stream && input.stream->prepare(); }

void V4l2Session::startRunning() {
    // A thread that ended because its device went is still joinable, so a new start needs
    // stopRunning() first.
    if (capture_.joinable() || !input_ || !output_ || !input_->stream || !input_->stream->prepared()) return;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return;
    output_->setRunning(true);
    capture_ = std::thread([stream = input_->stream.get(), wakeFd = wakeFd_, output = output_, work = work_,
                            roster = roster_, id = input_->id, opened = input_->presence] {
        if (stream->run(wakeFd, [&output](FramePtr frame) { output->offer(std::move(frame)); }) ==
            NodeStream::End::deviceGone) {
            // Let go of the vanished device at once; the work queue decides whether this is news.
            stream->release();
            // The posted work shares ownership of the roster, so it may run after the session is
            // gone.
            boost::asio::post(work, [roster, id, opened] { roster->lost(id, opened); });
        }
    });
}

void V4l2Session::stopRunning() {
    if (capture_.joinable()) {
        const std::uint64_t one = 1;
        // A signal can interrupt the write; giving up then would leave the join below waiting for
        // a thread nobody woke.
        while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        capture_.join();
    }
    // Closed only after the join, because the thread uses the descriptor until it ends.
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
    if (output_) output_->setRunning(false);
    if (input_ && input_->stream) input_->stream->release();
}

}  // namespace pavisto::platform::v4l2
