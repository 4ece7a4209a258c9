#pragma once
// A fake V4L2 driver behind the DeviceIo seam: nodes that offer formats and sizes, stream
// memory-mapped buffers filled with a picture the test supplies, and can vanish mid-stream.
// Its descriptors are real eventfds, readable while a filled buffer waits, so the backend's poll
// (which also watches its own wake-up eventfd) works unchanged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "platform/v4l2/device_io.h"

namespace pavisto::platform::v4l2::testing {

struct FakeMode {
    std::uint32_t fourcc;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<v4l2_fract> intervals;  // seconds per frame; empty: the driver lists none
    // Any size between two (on steps) instead of width x height, and any interval between two
    // instead of the list, as capture cards and virtual cameras offer them.
    std::optional<v4l2_frmsize_stepwise> sizes = std::nullopt;
    std::optional<v4l2_frmival_stepwise> intervalRange = std::nullopt;

    bool fits(std::uint32_t w, std::uint32_t h) const;
};

// The bytes of one frame in a format and size.
using PictureSource = std::function<std::vector<std::uint8_t>(std::uint32_t fourcc, std::uint32_t width,
                                                              std::uint32_t height)>;

struct FakeNode {
    std::string card = "Fake Camera";
    std::string driver = "fakecam";
    std::string busInfo;
    std::uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<FakeMode> modes;
    PictureSource picture;
    int openError = 0;       // errno every open fails with
    bool busy = false;       // another program streams: format setting and buffers answer EBUSY
    bool refuseFormats = false;  // every format setting answers EINVAL
    // Filled buffers carry a monotonic time stamp this long before their frame was pushed, as a
    // camera stamps the start of its exposure, however late a buffer is free to take it.
    std::chrono::microseconds stampAge{0};
    // The driver names no buffer capabilities, as one that refills dequeued buffers whenever it
    // likes does (v4l2loopback 0.12).
    bool handsBuffersBackUnasked = false;
    // What the format says of its Y'CbCr samples (V4L2_COLORSPACE_*, V4L2_YCBCR_ENC_*,
    // V4L2_QUANTIZATION_*); 0 leaves each to its default.
    std::uint32_t colorspace = 0, ycbcrEncoding = 0, quantization = 0;
};

class FakeDeviceIo final : public DeviceIo {
public:
    FakeDeviceIo() = default;
    ~FakeDeviceIo() override;

    void addNode(const std::string& path, FakeNode node);
    // The node file disappears (renumbering or unplugging); open descriptors keep working.
    void removeNode(const std::string& path);
    // The device is unregistered under its open descriptors: ENODEV from every call, and the node
    // file disappears. Poll reports POLLERR | POLLHUP at once, unless `pollersNotice` is false: a
    // driver that unregisters without waking anyone.
    void vanish(const std::string& path, bool pollersNotice = true);
    // `count` more frames arrive, each into the next queued buffer.
    void pushFrames(const std::string& path, int count);
    // The next `count` ioctls on any descriptor are interrupted (EINTR) before they run.
    void interruptNextIoctls(int count);
    // The next dequeue on `path` fails with `error` (a stream fault that is not a vanishing).
    void failNextDequeue(const std::string& path, int error);

    int openDescriptors() const;
    int mappedBuffers() const;
    int streamOnCount(const std::string& path) const;
    bool streaming(const std::string& path) const;
    std::uint32_t chosenFourcc(const std::string& path) const;
    std::pair<std::uint32_t, std::uint32_t> chosenSize(const std::string& path) const;
    v4l2_fract chosenInterval(const std::string& path) const;

    int open(const std::string& path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override;
    int munmap(void* address, std::size_t length) override;
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override;

private:
    struct Buffer {
        std::shared_ptr<std::vector<std::uint8_t>> memory;
        std::uint32_t used = 0;
        bool queued = false;
        timeval stamp{};
    };
    struct Device {
        FakeNode node;
        bool present = true;   // the node file exists
        bool vanished = false;
        bool silent = false;
        std::uint32_t fourcc = 0, width = 0, height = 0;
        v4l2_fract interval{1, 7};  // until a rate is set: no mode offers it
        std::vector<Buffer> buffers;
        std::vector<std::uint32_t> queued, done;
        bool streaming = false;
        int streamingFd = -1;
        // Frames pushed but not yet in a buffer, by when they were taken.
        std::vector<std::chrono::steady_clock::time_point> pending;
        int streamOns = 0;
        int failDequeue = 0;
    };

    Device* deviceOf(int fd);
    int handle(Device& device, int fd, unsigned long request, void* argument);
    void fillFormat(const Device& device, std::uint32_t type, v4l2_format& format) const;
    bool matchFormat(const Device& device, v4l2_format& format) const;
    void produce(Device& device);
    void signal(int fd);
    void drain(int fd);
    std::uint32_t bufferType(const Device& device) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Device>> devices_;
    std::map<int, Device*> fds_;
    std::map<const void*, std::shared_ptr<std::vector<std::uint8_t>>> mappings_;
    int interrupts_ = 0;
};

}  // namespace pavisto::platform::v4l2::testing
