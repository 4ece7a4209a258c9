/*
 * Plays a V4L2 capture driver in memory, with a real eventfd behind each opened descriptor so that
 * a real poll can sleep on it. A caller sets a format, requests buffers, maps and queues them and
 * starts the stream. pushFrames adds to `pending`, VIDIOC_QBUF adds to `queued`, and produce pairs
 * the two, fills the buffer and moves its index to `done`, where VIDIOC_DQBUF takes it. The
 * eventfd is signalled when `done` has something and drained when it runs empty. mutex_ guards all
 * of this state; the public calls take it and the private helpers expect it to be held.
 */
#include "support/fake_device_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace pavisto::platform::v4l2::testing {
namespace {

// The most buffers VIDIOC_REQBUFS grants, whatever is asked for.
constexpr std::uint32_t maxFakeBuffers = 8;
// A buffer's mmap offset is its index shifted by this, so buffer 3 gets 3 << 20 = 3145728, and
// mmap shifts it back. The offset is only a token: each buffer has its own memory, so one larger
// than 1 MiB does not run into the next.
constexpr int offsetShift = 20;

// For NV12 and YUV420 this is the line of the first, full-size plane only, which is why imageSize
// treats them separately. Compressed formats have no fixed line length and give 0.
std::uint32_t bytesPerLine(std::uint32_t fourcc, std::uint32_t width) {
    switch (fourcc) {
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32: return 4 * width;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24: return 3 * width;
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: return 2 * width;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420: return width;
    default: return 0;
    }
}

// NV12 and YUV420 take 12 bits a pixel: 640x480 gives 460800 bytes. The JPEG figure is room for a
// frame rather than its real length, here 614400 + 4096 = 618496; what a frame really used is
// reported on dequeue.
std::uint32_t imageSize(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) {
    switch (fourcc) {
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420: return width * height * 3 / 2;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return width * height * 2 + 4096;
    default: return bytesPerLine(fourcc, width) * height;
    }
}

// Clears the whole field first, so nothing old follows a short text, and cuts a long one at the
// field's size.
void copyText(__u8* field, std::size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Lets a caller write `return fail(EINVAL)` and behave like a system call: -1 with errno set.
int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

FakeDeviceIo::~FakeDeviceIo() {
    // Closes the eventfds of descriptors that were still open; the devices themselves are owned by
    // devices_.
    for (auto& [fd, device] : fds_) ::close(fd);
}

void FakeDeviceIo::addNode(const std::string& path, FakeNode node) {
    std::lock_guard lock(mutex_);
    auto device = std::make_unique<Device>();
    device->node = std::move(node);
    // The first mode is the format the device has before anyone sets one. It is also the one
    // matchFormat falls back to for an unknown format.
    if (!device->node.modes.empty()) {
        device->fourcc = device->node.modes.front().fourcc;
        device->width = device->node.modes.front().width;
        device->height = device->node.modes.front().height;
    }
    devices_[path] = std::move(device);
}

void FakeDeviceIo::removeNode(const std::string& path) {
    std::lock_guard lock(mutex_);
    // The Device object stays because descriptors in fds_ point at it. Those already open go on
    // working, while new opens get ENOENT.
    if (auto found = devices_.find(path); found != devices_.end()) found->second->present = false;
}

// With `pollersNotice` each open descriptor is signalled, so a sleeping poll wakes and reports an
// error. Without it the descriptors are drained and poll stays quiet, so the loss shows only when
// the next ioctl or mmap fails with ENODEV.
void FakeDeviceIo::vanish(const std::string& path, bool pollersNotice) {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(path);
    if (found == devices_.end()) return;
    found->second->vanished = true;
    found->second->silent = !pollersNotice;
    found->second->present = false;
    for (auto& [fd, device] : fds_)
        if (device == found->second.get()) pollersNotice ? signal(fd) : drain(fd);
}

void FakeDeviceIo::pushFrames(const std::string& path, int count) {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(path);
    if (found == devices_.end()) return;
    // Each entry is the time of the push, which later becomes the frame's timestamp. Frames pushed
    // before the stream starts, or while no buffer is queued, wait here instead of being dropped.
    found->second->pending.insert(found->second->pending.end(), count, std::chrono::steady_clock::now());
    produce(*found->second);
}

void FakeDeviceIo::interruptNextIoctls(int count) {
    std::lock_guard lock(mutex_);
    // The count is shared by all devices: the next `count` ioctls on any open descriptor fail with
    // EINTR.
    interrupts_ = count;
}

void FakeDeviceIo::failNextDequeue(const std::string& path, int error) {
    std::lock_guard lock(mutex_);
    if (auto found = devices_.find(path); found != devices_.end()) {
        found->second->failDequeue = error;
        // Wakes a sleeping poll, which then reports POLLERR if no finished frame is waiting, so
        // the caller comes to dequeue and meets the error.
        if (found->second->streamingFd >= 0) signal(found->second->streamingFd);
    }
}

int FakeDeviceIo::openDescriptors() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(fds_.size());
}

int FakeDeviceIo::mappedBuffers() const {
    std::lock_guard lock(mutex_);
    // Mappings are keyed by address, so a buffer mapped twice counts once.
    return static_cast<int>(mappings_.size());
}

int FakeDeviceIo::streamOnCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    // at() throws std::out_of_range for a path that was never added, here and in the getters
    // below.
    return devices_.at(path)->streamOns;
}

bool FakeDeviceIo::streaming(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return devices_.at(path)->streaming;
}

std::uint32_t FakeDeviceIo::chosenFourcc(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return devices_.at(path)->fourcc;
}

std::pair<std::uint32_t, std::uint32_t> FakeDeviceIo::chosenSize(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return {devices_.at(path)->width, devices_.at(path)->height};
}

v4l2_fract FakeDeviceIo::chosenInterval(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return devices_.at(path)->interval;
}

int FakeDeviceIo::open(const std::string& path, int) {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(path);
    if (found == devices_.end() || !found->second->present) return fail(ENOENT);
    if (found->second->node.openError) return fail(found->second->node.openError);
    // An eventfd can be polled together with the caller's other descriptors. It has to be
    // non-blocking, because drain also reads it when its counter is zero and would otherwise hang
    // with the mutex held.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    fds_[fd] = found->second.get();
    return fd;
}

int FakeDeviceIo::close(int fd) {
    std::lock_guard lock(mutex_);
    auto found = fds_.find(fd);
    if (found == fds_.end()) return fail(EBADF);
    Device& device = *found->second;
    if (device.streamingFd == fd) {
        // Closing the streaming descriptor stops the stream and frees the queue, as in vb2.
        device.streaming = false;
        device.streamingFd = -1;
        // Memory the caller still has mapped survives this, since mappings_ shares its ownership.
        device.buffers.clear();
        device.queued.clear();
        device.done.clear();
    }
    fds_.erase(found);
    ::close(fd);
    return 0;
}

FakeDeviceIo::Device* FakeDeviceIo::deviceOf(int fd) {
    auto found = fds_.find(fd);
    return found == fds_.end() ? nullptr : found->second;
}

// A node uses the multi-planar type only when it does not offer the single-planar one as well. The
// other type is refused with EINVAL wherever a request names one.
std::uint32_t FakeDeviceIo::bufferType(const Device& device) const {
    return (device.node.deviceCaps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) && !(device.node.deviceCaps & V4L2_CAP_VIDEO_CAPTURE)
               ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE
               : V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

int FakeDeviceIo::ioctl(int fd, unsigned long request, void* argument) {
    std::lock_guard lock(mutex_);
    Device* device = deviceOf(fd);
    if (!device) return fail(EBADF);
    // Comes before the check for a vanished device, so an interruption is used up even there and
    // the retry gets ENODEV.
    if (interrupts_ > 0) {
        --interrupts_;
        return fail(EINTR);
    }
    if (device->vanished) return fail(ENODEV);
    return handle(*device, fd, request, argument);
}

bool FakeMode::fits(std::uint32_t w, std::uint32_t h) const {
    if (!sizes) return w == width && h == height;
    // The range test runs first, so the unsigned subtraction cannot wrap. With a least value of
    // 160 and a step of 16, 176 fits and 170 does not; a step of 0 counts as 1 to avoid dividing
    // by zero.
    const auto on = [](std::uint32_t value, std::uint32_t least, std::uint32_t most, std::uint32_t step) {
        return value >= least && value <= most && (value - least) % std::max(step, 1u) == 0;
    };
    return on(w, sizes->min_width, sizes->max_width, sizes->step_width) &&
           on(h, sizes->min_height, sizes->max_height, sizes->step_height);
}

// `type` is passed by value because matchFormat hands in format.type, which the first line wipes.
void FakeDeviceIo::fillFormat(const Device& device, std::uint32_t type, v4l2_format& format) const {
    format = {};
    format.type = type;
    if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        format.fmt.pix_mp.pixelformat = device.fourcc;
        format.fmt.pix_mp.width = device.width;
        format.fmt.pix_mp.height = device.height;
        format.fmt.pix_mp.field = V4L2_FIELD_NONE;
        format.fmt.pix_mp.num_planes = 1;
        format.fmt.pix_mp.plane_fmt[0].bytesperline = bytesPerLine(device.fourcc, device.width);
        format.fmt.pix_mp.plane_fmt[0].sizeimage = imageSize(device.fourcc, device.width, device.height);
        format.fmt.pix_mp.colorspace = device.node.colorspace;
        format.fmt.pix_mp.ycbcr_enc = device.node.ycbcrEncoding;
        format.fmt.pix_mp.quantization = device.node.quantization;
    } else {
        format.fmt.pix.pixelformat = device.fourcc;
        format.fmt.pix.width = device.width;
        format.fmt.pix.height = device.height;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        format.fmt.pix.bytesperline = bytesPerLine(device.fourcc, device.width);
        format.fmt.pix.sizeimage = imageSize(device.fourcc, device.width, device.height);
        format.fmt.pix.colorspace = device.node.colorspace;
        format.fmt.pix.ycbcr_enc = device.node.ycbcrEncoding;
        format.fmt.pix.quantization = device.node.quantization;
    }
}

// Like a driver: an unknown format becomes the first offered one, an unknown size that format's
// first size. The result is written back into `format`.
bool FakeDeviceIo::matchFormat(const Device& device, v4l2_format& format) const {
    // A node without modes has nothing to fall back to, so even an unknown format is an error
    // there.
    if (device.node.modes.empty() || format.type != bufferType(device)) return false;
    const bool mplane = format.type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    std::uint32_t fourcc = mplane ? format.fmt.pix_mp.pixelformat : format.fmt.pix.pixelformat;
    const std::uint32_t width = mplane ? format.fmt.pix_mp.width : format.fmt.pix.width;
    const std::uint32_t height = mplane ? format.fmt.pix_mp.height : format.fmt.pix.height;
    const FakeMode* chosen = nullptr;
    for (const auto& mode : device.node.modes)
        if (mode.fourcc == fourcc && mode.fits(width, height)) chosen = &mode;
    // A mode with a size range keeps the size that was asked for; its own width and height serve
    // only when the request does not fit.
    if (chosen && chosen->sizes) {
        // A temporary Device lets fillFormat compute the reply while the real one stays untouched,
        // as VIDIOC_TRY_FMT needs.
        Device shaped = {};
        shaped.node.colorspace = device.node.colorspace;
        shaped.node.ycbcrEncoding = device.node.ycbcrEncoding;
        shaped.node.quantization = device.node.quantization;
        shaped.fourcc = fourcc;
        shaped.width = width;
        shaped.height = height;
        fillFormat(shaped, format.type, format);
        return true;
    }
    // With modes YUYV 640x480 and MJPEG 1280x720, a request for MJPEG 1000x1000 becomes MJPEG
    // 1280x720, and one for NV12 becomes YUYV 640x480. After this block `chosen` is set, because
    // `fourcc` is then one that some mode has.
    if (!chosen) {
        if (std::none_of(device.node.modes.begin(), device.node.modes.end(),
                         [&](const FakeMode& mode) { return mode.fourcc == fourcc; }))
            fourcc = device.node.modes.front().fourcc;
        for (const auto& mode : device.node.modes)
            if (!chosen && mode.fourcc == fourcc) chosen = &mode;
    }
    Device shaped = {};
    shaped.node.colorspace = device.node.colorspace;
    shaped.node.ycbcrEncoding = device.node.ycbcrEncoding;
    shaped.node.quantization = device.node.quantization;
    shaped.fourcc = chosen->fourcc;
    shaped.width = chosen->width;
    shaped.height = chosen->height;
    fillFormat(shaped, format.type, format);
    return true;
}

int FakeDeviceIo::handle(Device& device, int fd, unsigned long request, void* argument) {
    const std::uint32_t type = bufferType(device);
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto& capability = *static_cast<v4l2_capability*>(argument);
        capability = {};
        copyText(capability.card, sizeof capability.card, device.node.card);
        copyText(capability.driver, sizeof capability.driver, device.node.driver);
        copyText(capability.bus_info, sizeof capability.bus_info, device.node.busInfo);
        capability.device_caps = device.node.deviceCaps;
        // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in and is the field to
        // read.
        capability.capabilities = device.node.deviceCaps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto& description = *static_cast<v4l2_fmtdesc*>(argument);
        if (description.type != type) return fail(EINVAL);
        // Several modes may share a format, but each format is listed once, in order of first
        // appearance. Modes YUYV, YUYV, MJPEG give index 0 YUYV, index 1 MJPEG and EINVAL at 2,
        // which is how a caller knows the list has ended.
        std::vector<std::uint32_t> fourccs;
        for (const auto& mode : device.node.modes)
            if (std::find(fourccs.begin(), fourccs.end(), mode.fourcc) == fourccs.end()) fourccs.push_back(mode.fourcc);
        if (description.index >= fourccs.size()) return fail(EINVAL);
        description.pixelformat = fourccs[description.index];
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto& size = *static_cast<v4l2_frmsizeenum*>(argument);
        // Counts only the modes of the requested format, so the index runs from 0 within each
        // format.
        std::uint32_t seen = 0;
        for (const auto& mode : device.node.modes) {
            if (mode.fourcc != size.pixel_format) continue;
            if (seen++ == size.index) {
                if (mode.sizes) {
                    // Steps of 1 in both directions mean that every size in the range is possible,
                    // which V4L2 calls continuous.
                    const bool continuous = mode.sizes->step_width <= 1 && mode.sizes->step_height <= 1;
                    size.type = continuous ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
                    size.stepwise = *mode.sizes;
                    return 0;
                }
                size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
                size.discrete = {mode.width, mode.height};
                return 0;
            }
        }
        return fail(EINVAL);
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto& interval = *static_cast<v4l2_frmivalenum*>(argument);
        // The first mode that fits the size answers alone; intervals of a later mode with the same
        // format and size are not added.
        for (const auto& mode : device.node.modes) {
            if (mode.fourcc != interval.pixel_format || !mode.fits(interval.width, interval.height)) continue;
            if (mode.intervalRange) {
                // A range is given whole at index 0, so there is no second entry.
                if (interval.index > 0) return fail(EINVAL);
                interval.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
                interval.stepwise = *mode.intervalRange;
                return 0;
            }
            if (interval.index >= mode.intervals.size()) return fail(EINVAL);
            interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
            interval.discrete = mode.intervals[interval.index];
            return 0;
        }
        return fail(EINVAL);
    }
    case VIDIOC_G_FMT: {
        auto& format = *static_cast<v4l2_format*>(argument);
        if (format.type != type) return fail(EINVAL);
        fillFormat(device, type, format);
        return 0;
    }
    case VIDIOC_TRY_FMT: {
        auto& format = *static_cast<v4l2_format*>(argument);
        return matchFormat(device, format) ? 0 : fail(EINVAL);
    }
    case VIDIOC_S_FMT: {
        auto& format = *static_cast<v4l2_format*>(argument);
        // Buffers were sized for the current format, so it may not change while they exist.
        // VIDIOC_REQBUFS with a count of 0 releases them.
        if (device.node.busy || !device.buffers.empty()) return fail(EBUSY);
        if (device.node.refuseFormats || !matchFormat(device, format)) return fail(EINVAL);
        const bool mplane = format.type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        // Taken from `format` after matchFormat has adjusted it, so the device and the caller
        // agree on what was really set.
        device.fourcc = mplane ? format.fmt.pix_mp.pixelformat : format.fmt.pix.pixelformat;
        device.width = mplane ? format.fmt.pix_mp.width : format.fmt.pix.width;
        device.height = mplane ? format.fmt.pix_mp.height : format.fmt.pix.height;
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto& parameters = *static_cast<v4l2_streamparm*>(argument);
        if (parameters.type != type) return fail(EINVAL);
        // The interval is stored as given, without checking it against the modes; the reply below
        // then returns it for both requests.
        if (request == VIDIOC_S_PARM) device.interval = parameters.parm.capture.timeperframe;
        parameters.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parameters.parm.capture.timeperframe = device.interval;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto& request = *static_cast<v4l2_requestbuffers*>(argument);
        if (request.type != type || request.memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
        // The descriptor that requested buffers owns the queue until it asks for 0 or is closed;
        // others get EBUSY.
        if (device.node.busy || (device.streamingFd >= 0 && device.streamingFd != fd)) return fail(EBUSY);
        device.buffers.clear();
        device.queued.clear();
        device.done.clear();
        device.streaming = false;
        if (request.count == 0) {
            device.streamingFd = -1;
            return 0;
        }
        // Written back into the request, so a caller asking for 32 learns that it got 8.
        request.count = std::min(request.count, maxFakeBuffers);
        // As videobuf2 says; a driver that does not keep dequeued buffers ours says nothing.
        request.capabilities = device.node.handsBuffersBackUnasked ? 0 : V4L2_BUF_CAP_SUPPORTS_MMAP;
        for (std::uint32_t i = 0; i < request.count; ++i)
            device.buffers.push_back({std::make_shared<std::vector<std::uint8_t>>(
                imageSize(device.fourcc, device.width, device.height))});
        device.streamingFd = fd;
        return 0;
    }
    // The three share their checks and their reply. VIDIOC_QUERYBUF and VIDIOC_QBUF name the
    // buffer by index, while VIDIOC_DQBUF has its index filled in from `done`.
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
        auto& buffer = *static_cast<v4l2_buffer*>(argument);
        const bool mplane = type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        if (buffer.type != type || buffer.memory != V4L2_MEMORY_MMAP || (mplane && !buffer.m.planes))
            return fail(EINVAL);
        if (device.streamingFd != fd) return fail(EBUSY);
        if (request == VIDIOC_DQBUF) {
            // Tried before `done`, and only once, so a finished frame is not lost to the injected
            // error and the next call can fetch it.
            if (device.failDequeue) {
                const int error = device.failDequeue;
                device.failDequeue = 0;
                return fail(error);
            }
            if (device.done.empty()) {
                // Resets the eventfd, so the next poll sleeps until a new frame is signalled.
                drain(fd);
                return fail(EAGAIN);
            }
            buffer.index = device.done.front();
            device.done.erase(device.done.begin());
            // One read clears the whole counter, so it has to wait until the last finished frame
            // is gone. Draining earlier would let poll sleep on frames that are still there.
            if (device.done.empty()) drain(fd);
        }
        if (buffer.index >= device.buffers.size()) return fail(EINVAL);
        Buffer& slot = device.buffers[buffer.index];
        const auto length = static_cast<std::uint32_t>(slot.memory->size());
        const std::uint32_t offset = buffer.index << offsetShift;
        if (request == VIDIOC_QBUF) {
            // `queued` stays set while a buffer waits in `done`, so the caller cannot queue it
            // again before dequeuing it.
            if (slot.queued) return fail(EINVAL);
            slot.queued = true;
            device.queued.push_back(buffer.index);
            // A frame may already be pending for want of a buffer, and this one can take it at
            // once.
            produce(device);
            return 0;
        }
        if (request == VIDIOC_DQBUF) slot.queued = false;
        // The multi-planar reply goes into the caller's plane array, with `length` as the number
        // of planes instead of a byte count.
        if (mplane) {
            buffer.length = 1;
            buffer.m.planes[0].length = length;
            buffer.m.planes[0].m.mem_offset = offset;
            buffer.m.planes[0].bytesused = slot.used;
            buffer.m.planes[0].data_offset = 0;
        } else {
            buffer.length = length;
            buffer.m.offset = offset;
            buffer.bytesused = slot.used;
        }
        buffer.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        buffer.timestamp = slot.stamp;
        return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        if (*static_cast<int*>(argument) != static_cast<int>(type)) return fail(EINVAL);
        if (device.node.busy || device.streamingFd != fd) return fail(EBUSY);
        if (request == VIDIOC_STREAMON) {
            device.streaming = true;
            ++device.streamOns;
            // Serves buffers queued before the start from frames that were already pushed.
            produce(device);
        } else {
            device.streaming = false;
            // Stopping hands all buffers back to the caller, who must queue them again before a
            // restart; finished but unread frames are lost. Entries in `pending` stay and are
            // delivered after the next start.
            device.queued.clear();
            device.done.clear();
            for (auto& slot : device.buffers) slot.queued = false;
            drain(fd);
        }
        return 0;
    }
    // The errno the kernel uses for an ioctl that a device does not know.
    default: return fail(ENOTTY);
    }
}

// Each frame needs a running stream, a pending push and a queued buffer. With three pushes and two
// buffers, two frames are finished and one push waits for the next VIDIOC_QBUF.
void FakeDeviceIo::produce(Device& device) {
    while (device.streaming && !device.pending.empty() && !device.queued.empty()) {
        const std::uint32_t index = device.queued.front();
        device.queued.erase(device.queued.begin());
        Buffer& slot = device.buffers[index];
        std::vector<std::uint8_t> picture =
            device.node.picture ? device.node.picture(device.fourcc, device.width, device.height)
                                : std::vector<std::uint8_t>(imageSize(device.fourcc, device.width, device.height));
        // A picture larger than the buffer is cut; a smaller one, such as a JPEG, is reported with
        // its own length through `used`.
        const std::size_t size = std::min(picture.size(), slot.memory->size());
        std::memcpy(slot.memory->data(), picture.data(), size);
        slot.used = static_cast<std::uint32_t>(size);
        // Subtracting stampAge makes the frame look as if it was captured that long before the
        // push.
        const auto stamped = std::chrono::duration_cast<std::chrono::microseconds>(
            device.pending.front().time_since_epoch() - device.node.stampAge);
        // Splits microseconds into seconds and the rest: 12345678 becomes 12 s and 345678 us.
        slot.stamp = {static_cast<time_t>(stamped.count() / 1'000'000), static_cast<suseconds_t>(stamped.count() % 1'000'000)};
        device.done.push_back(index);
        device.pending.erase(device.pending.begin());
    }
    // A non-empty `done` implies that a descriptor owns the queue, so streamingFd is valid here.
    if (!device.done.empty()) signal(device.streamingFd);
}

void FakeDeviceIo::signal(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

// Sets the counter to zero however many signals it has added up. On a zero counter the read fails
// at once, which does not matter.
void FakeDeviceIo::drain(int fd) {
    std::uint64_t count;
    [[maybe_unused]] auto got = ::read(fd, &count, sizeof count);
}

void* FakeDeviceIo::mmap(std::size_t length, int, int flags, int fd, off_t offset) {
    std::lock_guard lock(mutex_);
    Device* device = deviceOf(fd);
    if (!device) return errno = EBADF, MAP_FAILED;
    if (device->vanished) return errno = ENODEV, MAP_FAILED;
    // Undoes the shift made in VIDIOC_QUERYBUF.
    const auto index = static_cast<std::size_t>(offset >> offsetShift);
    if (!(flags & MAP_SHARED) || index >= device->buffers.size() || length > device->buffers[index].memory->size())
        return errno = EINVAL, MAP_FAILED;
    auto memory = device->buffers[index].memory;
    // No real mapping is made: the caller gets the buffer's own memory. The shared pointer keeps
    // it alive until munmap, even if the buffers are released or the descriptor is closed first.
    mappings_[memory->data()] = memory;
    return memory->data();
}

int FakeDeviceIo::munmap(void* address, std::size_t) {
    std::lock_guard lock(mutex_);
    // Only the exact address that mmap returned is known; the length is ignored.
    return mappings_.erase(address) ? 0 : fail(EINVAL);
}

int FakeDeviceIo::poll(pollfd* fds, nfds_t count, int timeoutMs) {
    // A vanished device or a stream with no buffer queued answers at once, as the kernel does.
    auto overlay = [&] {
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            Device* device = deviceOf(fds[i].fd);
            // Descriptors that are not the fake's own keep the answer the kernel gave them and are
            // only counted.
            if (!device) {
                ready += fds[i].revents != 0;
                continue;
            }
            // For a fake descriptor the eventfd serves only to wake the sleeper; what poll reports
            // is worked out again from the device's state.
            fds[i].revents = 0;
            if (device->silent) continue;
            if (device->vanished) fds[i].revents = POLLERR | POLLHUP;
            else if (device->streamingFd == fds[i].fd && !device->done.empty()) fds[i].revents = POLLIN;
            else if (device->streamingFd == fds[i].fd && device->streaming && device->queued.empty()) fds[i].revents = POLLERR;
            else if (device->streamingFd == fds[i].fd && device->failDequeue) fds[i].revents = POLLERR;
            ready += fds[i].revents != 0;
        }
        return ready;
    };
    {
        std::lock_guard lock(mutex_);
        // Clears what the caller left in revents, so that the first overlay does not count old
        // values of foreign descriptors as ready.
        for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
        // The real poll still runs, but without waiting, so that foreign descriptors get their
        // answer in the same call.
        if (overlay() > 0) timeoutMs = 0;
    }
    // Called without the mutex: another thread must be able to push frames or remove the device
    // while this one sleeps.
    const int polled = ::poll(fds, count, timeoutMs);
    if (polled < 0) return polled;
    std::lock_guard lock(mutex_);
    // Computed afresh because the state may have changed during the sleep. If nothing is left to
    // report the result is 0, as after a timeout.
    return overlay();
}

}  // namespace pavisto::platform::v4l2::testing
