#include "platform/v4l2/node_stream.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <optional>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <linux/videodev2.h>

#include "platform/v4l2/node_modes.h"

namespace pavisto::platform::v4l2 {
namespace {

// Frames hold buffers while they are the newest, being encoded or waiting for a snapshot: enough
// stay with the driver to keep it filling them.
constexpr std::uint32_t wantedBuffers = 8;
constexpr std::uint32_t maxBuffers = 16;  // one bit each in the lent and returned masks
constexpr std::uint32_t maxEdge = 16384;
// A device that delivers nothing for this long is asked whether it is still there: a driver that
// unregisters without waking its pollers would otherwise leave us waiting for ever.
constexpr int idleProbeMs = 1000;
// Pause before starting a failed stream again, so a device that keeps failing costs nothing.
constexpr int restartPauseMs = 500;

const std::error_code stalled = std::make_error_code(std::errc::io_error);

// The driver's own time stamp where it is on the monotonic clock (the steady clock's) and
// plausible, so that frames are paced by when the device made them; else the time we took it.
std::chrono::steady_clock::time_point capturedAt(const v4l2_buffer& buffer) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if ((buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) return now;
    const steady_clock::time_point stamped{seconds(buffer.timestamp.tv_sec) + microseconds(buffer.timestamp.tv_usec)};
    return stamped <= now && now - stamped < seconds(1) ? stamped : now;
}

}  // namespace

NodeStream::Returns::Returns() : eventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NodeStream::Returns::~Returns() {
    if (eventFd >= 0) close(eventFd);
}

NodeStream::NodeStream(DeviceIo& io, int fd, std::uint32_t bufferType)
    : io_(io), fd_(fd), bufferType_(bufferType), returns_(std::make_shared<Returns>()) {}

NodeStream::~NodeStream() { release(); }

bool NodeStream::multiPlanar() const { return bufferType_ == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }

bool NodeStream::prepare() {
    if (streaming_) return true;
    if (fd_ < 0 || returns_->eventFd < 0 || !chooseFormat() || !mapBuffers()) {
        teardown();
        return false;
    }
    for (std::uint32_t index = 0; index < buffers_.size(); ++index) {
        if (queue(index)) {
            teardown();
            return false;
        }
    }
    int type = static_cast<int>(bufferType_);
    // EBUSY or ENOSPC here is another stream holding the device or the USB bandwidth.
    if (xioctl(io_, fd_, VIDIOC_STREAMON, &type)) {
        teardown();
        return false;
    }
    streaming_ = true;
    return true;
}

bool NodeStream::chooseFormat() {
    for (const Mode& mode : rankModes(offeredModes(io_, fd_, bufferType_))) {
        v4l2_format format{};
        format.type = bufferType_;
        if (multiPlanar()) {
            format.fmt.pix_mp.pixelformat = mode.fourcc;
            format.fmt.pix_mp.width = mode.width;
            format.fmt.pix_mp.height = mode.height;
            format.fmt.pix_mp.field = V4L2_FIELD_ANY;
            format.fmt.pix_mp.num_planes = 1;
        } else {
            format.fmt.pix.pixelformat = mode.fourcc;
            format.fmt.pix.width = mode.width;
            format.fmt.pix.height = mode.height;
            format.fmt.pix.field = V4L2_FIELD_ANY;
        }
        const std::error_code error = xioctl(io_, fd_, VIDIOC_S_FMT, &format);
        // Busy: another program streams from it; gone: nothing else will work either.
        if (error == std::errc::device_or_resource_busy || isDeviceGone(error)) return false;
        if (error) continue;

        // The driver may have settled on something else; take only what we can read.
        std::uint32_t fourcc, width, height, bytesPerLine;
        Colour colour;
        if (multiPlanar()) {
            if (format.fmt.pix_mp.num_planes != 1) continue;
            fourcc = format.fmt.pix_mp.pixelformat;
            width = format.fmt.pix_mp.width;
            height = format.fmt.pix_mp.height;
            bytesPerLine = format.fmt.pix_mp.plane_fmt[0].bytesperline;
            colour = colourOf(format.fmt.pix_mp.colorspace, format.fmt.pix_mp.ycbcr_enc, format.fmt.pix_mp.quantization);
        } else {
            fourcc = format.fmt.pix.pixelformat;
            width = format.fmt.pix.width;
            height = format.fmt.pix.height;
            bytesPerLine = format.fmt.pix.bytesperline;
            colour = colourOf(format.fmt.pix.colorspace, format.fmt.pix.ycbcr_enc, format.fmt.pix.quantization);
        }
        const auto pixelFormat = pixelFormatOf(fourcc);
        if (!pixelFormat || width == 0 || height == 0 || width > maxEdge || height > maxEdge) continue;
        picture_ = {*pixelFormat, static_cast<int>(width), static_cast<int>(height), bytesPerLine, colour.matrix,
                    colour.range};

        if (mode.intervalNumerator != 0 && mode.intervalDenominator != 0) {
            v4l2_streamparm parameters{};
            parameters.type = bufferType_;
            parameters.parm.capture.timeperframe = {mode.intervalNumerator, mode.intervalDenominator};
            xioctl(io_, fd_, VIDIOC_S_PARM, &parameters);  // drivers without rate control keep theirs
        }
        return true;
    }
    return false;
}

bool NodeStream::mapBuffers() {
    v4l2_requestbuffers request{};
    request.count = wantedBuffers;
    request.type = bufferType_;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(io_, fd_, VIDIOC_REQBUFS, &request) || request.count == 0) return false;
    buffersRequested_ = true;
    lends_ = (request.capabilities & V4L2_BUF_CAP_SUPPORTS_MMAP) != 0;
    for (std::uint32_t index = 0; index < std::min(request.count, maxBuffers); ++index) {
        v4l2_plane planes[VIDEO_MAX_PLANES]{};
        v4l2_buffer buffer = mmapBuffer(index, planes, VIDEO_MAX_PLANES);
        if (xioctl(io_, fd_, VIDIOC_QUERYBUF, &buffer)) return false;
        const std::size_t length = multiPlanar() ? planes[0].length : buffer.length;
        const off_t offset = multiPlanar() ? planes[0].m.mem_offset : buffer.m.offset;
        void* start = io_.mmap(length, PROT_READ, MAP_SHARED, fd_, offset);
        if (start == MAP_FAILED) return false;
        auto mapping = std::shared_ptr<const Mapping>(new Mapping{static_cast<const std::uint8_t*>(start), length},
                                                      [&io = io_](const Mapping* mapping) {
                                                          io.munmap(const_cast<std::uint8_t*>(mapping->start),
                                                                    mapping->length);
                                                          delete mapping;
                                                      });
        buffers_.push_back(std::move(mapping));
        if (length == 0) return false;
    }
    return true;
}

v4l2_buffer NodeStream::mmapBuffer(std::uint32_t index, v4l2_plane* planes, std::uint32_t planeCount) const {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = bufferType_;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (multiPlanar()) {
        buffer.m.planes = planes;
        buffer.length = planeCount;
    }
    return buffer;
}

std::error_code NodeStream::queue(std::uint32_t index) {
    v4l2_plane planes[VIDEO_MAX_PLANES]{};
    v4l2_buffer buffer = mmapBuffer(index, planes, 1);
    return xioctl(io_, fd_, VIDIOC_QBUF, &buffer);
}

std::error_code NodeStream::dequeue(Filled& filled) {
    v4l2_plane planes[VIDEO_MAX_PLANES]{};
    v4l2_buffer buffer = mmapBuffer(0, planes, VIDEO_MAX_PLANES);
    if (auto error = xioctl(io_, fd_, VIDIOC_DQBUF, &buffer)) return error;
    if (buffer.index >= buffers_.size()) return stalled;
    const std::size_t length = buffers_[buffer.index]->length;
    std::size_t offset = multiPlanar() ? planes[0].data_offset : 0;
    std::size_t used = multiPlanar() ? planes[0].bytesused : buffer.bytesused;
    // Never read past the mapping, whatever the driver claims.
    offset = std::min(offset, length);
    used = used > offset ? std::min(used - offset, length - offset) : 0;
    filled = {buffer.index, offset, used, (buffer.flags & V4L2_BUF_FLAG_ERROR) != 0, capturedAt(buffer)};
    return {};
}

std::error_code NodeStream::takeFreshest(FrameReader& reader, const std::function<void(FramePtr)>& deliver,
                                     bool& tookAny) {
    std::optional<Filled> newest;
    for (;;) {
        Filled filled;
        const std::error_code error = dequeue(filled);
        if (error == std::errc::resource_unavailable_try_again) break;
        if (error) return error;
        tookAny = true;
        // Older pictures go straight back to the driver: a late frame is worth nothing.
        if (newest) {
            if (auto requeued = queue(newest->index)) return requeued;
        }
        newest = filled;
    }
    if (!newest) return {};
    if (newest->damaged || newest->used == 0) return queue(newest->index);
    if (!lends_) {
        const std::uint8_t* bytes = buffers_[newest->index]->start + newest->offset;
        if (FramePtr frame = reader.read({std::shared_ptr<void>(), bytes}, newest->used, newest->capturedAt))
            deliver(std::move(frame));
        return queue(newest->index);
    }
    // Back to the driver as soon as nothing holds it, which for a picture that is not shown (or is
    // copied) is when this returns.
    if (FramePtr frame = reader.read(lend(*newest), newest->used, newest->capturedAt)) deliver(std::move(frame));
    return {};
}

std::shared_ptr<const std::uint8_t> NodeStream::lend(const Filled& filled) {
    lent_ |= 1u << filled.index;
    const std::shared_ptr<const Mapping>& mapping = buffers_[filled.index];
    auto holder = std::shared_ptr<const Mapping>(
        mapping.get(), [mapping, returns = returns_, bit = 1u << filled.index](const Mapping*) {
            // The last reader's release orders its reads before the driver writes the buffer again.
            returns->buffers.fetch_or(bit, std::memory_order_acq_rel);
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = write(returns->eventFd, &one, sizeof one);
        });
    return {std::move(holder), mapping->start + filled.offset};
}

std::error_code NodeStream::takeBack() {
    std::uint64_t count;
    [[maybe_unused]] auto got = read(returns_->eventFd, &count, sizeof count);
    std::uint32_t returned = returns_->buffers.exchange(0, std::memory_order_acq_rel);
    lent_ &= ~returned;
    for (; returned != 0; returned &= returned - 1) {
        if (auto error = queue(static_cast<std::uint32_t>(std::countr_zero(returned)))) return error;
    }
    return {};
}

std::error_code NodeStream::restart() {
    int type = static_cast<int>(bufferType_);
    // NodeStream off returns every buffer to us and clears the queue's error state; the ones frames
    // hold go back when they are let go of.
    if (auto error = xioctl(io_, fd_, VIDIOC_STREAMOFF, &type)) return error;
    for (std::uint32_t index = 0; index < buffers_.size(); ++index) {
        if (lent_ & (1u << index)) continue;
        if (auto error = queue(index)) return error;
    }
    return xioctl(io_, fd_, VIDIOC_STREAMON, &type);
}

bool NodeStream::waitForWake(int wakeFd, int timeoutMs) {
    pollfd wake{wakeFd, POLLIN, 0};
    return io_.poll(&wake, 1, timeoutMs) > 0;
}

NodeStream::End NodeStream::run(int wakeFd, const std::function<void(FramePtr)>& deliver) {
    FrameReader reader(picture_, lends_);
    const std::uint32_t everyBuffer = (1u << buffers_.size()) - 1;
    for (;;) {
        // While frames hold every buffer the driver has none to fill, and a queue without buffers
        // reports an error at once: wait for one to come back instead.
        const bool driverHasOne = (lent_ & everyBuffer) != everyBuffer;
        pollfd fds[3] = {{driverHasOne ? fd_ : -1, POLLIN, 0}, {wakeFd, POLLIN, 0}, {returns_->eventFd, POLLIN, 0}};
        const int ready = io_.poll(fds, 3, idleProbeMs);
        if (ready < 0 && errno == EINTR) continue;
        if (fds[1].revents != 0) return End::stopped;

        std::error_code error;
        if (ready < 0) {
            error = {errno, std::system_category()};
        } else if (ready == 0) {
            v4l2_capability capability{};
            error = xioctl(io_, fd_, VIDIOC_QUERYCAP, &capability);
        } else {
            if (fds[2].revents != 0) error = takeBack();
            if (!error && fds[0].revents != 0) {
                bool tookAny = false;
                error = takeFreshest(reader, deliver, tookAny);
                // An error condition that no dequeue explains (no buffers left queued, say) would
                // wake poll at once for ever: start over instead of spinning.
                if (!error && !tookAny && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) error = stalled;
            }
        }
        if (!error) continue;
        if (isDeviceGone(error)) return End::deviceGone;

        // A stream error from a device that is still there (a USB hiccup, a queue in error state).
        for (;;) {
            if (waitForWake(wakeFd, restartPauseMs)) return End::stopped;
            error = restart();
            if (!error) break;
            if (isDeviceGone(error)) return End::deviceGone;
        }
    }
}

void NodeStream::teardown() {
    if (fd_ < 0) return;
    int type = static_cast<int>(bufferType_);
    if (streaming_) xioctl(io_, fd_, VIDIOC_STREAMOFF, &type);
    streaming_ = false;
    // Unmapped here unless a frame still holds one; then when it lets go.
    buffers_.clear();
    lent_ = 0;
    if (buffersRequested_) {
        v4l2_requestbuffers request{};
        request.type = bufferType_;
        request.memory = V4L2_MEMORY_MMAP;
        xioctl(io_, fd_, VIDIOC_REQBUFS, &request);  // fails harmlessly on a vanished device
        buffersRequested_ = false;
    }
}

void NodeStream::release() {
    if (fd_ < 0) return;
    teardown();
    io_.close(fd_);
    fd_ = -1;
}

}  // namespace pavisto::platform::v4l2
