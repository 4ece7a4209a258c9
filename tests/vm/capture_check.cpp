// Streams from a real capture node once in each pixel format it offers that the program reads,
// through the backend's own stream, and checks the pictures against the colour bars the virtual
// video driver was told to show: a frame arrives in the format asked for, and both its pixels (as a
// snapshot reads them) and its stream JPEG show the bars. One line per format; exit status 1 when a
// check fails.
//
//   vm_capture_check DEVNODE [SECONDS]
//
// Before it runs, the driver shows its "100% Colorbar" pattern without text: eight equal columns,
// white, yellow, cyan, green, magenta, red, blue, black.
//
//   vm_capture_check --pictures DIR DEVNODE
//
// streams once in each Y'CbCr format the program reads and, instead of checking, writes what the
// caller needs to judge the colours by the driver's own account of them, for each FOURCC:
// FOURCC.txt ("WIDTH HEIGHT STRIDE CHROMA_STRIDE COLORSPACE YCBCR_ENC QUANTIZATION", the last three
// as the driver reports the format), FOURCC.raw (the frame as the driver filled it: the packed or
// Y plane, then the chroma planes), FOURCC.rgba (its pixels as a snapshot reads them) and
// FOURCC.jpeg.rgba (its stream JPEG decoded, at the same size).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include <linux/videodev2.h>
#include <turbojpeg.h>

#include "platform/v4l2/device_io.h"
#include "platform/v4l2/formats.h"
#include "platform/v4l2/node_probe.h"
#include "platform/v4l2/node_stream.h"
#include "capture/rgba_rows.h"
#include "capture/stream_encoder.h"

namespace pavisto::platform::v4l2 {
namespace {

// The system's calls, except that the node seems to offer one format only, so that the stream
// chooses it.
class OneFormatIo final : public DeviceIo {
public:
    explicit OneFormatIo(std::uint32_t fourcc) : fourcc_(fourcc) {}

    int open(const std::string& path, int flags) override { return system_.open(path, flags); }
    int close(int fd) override { return system_.close(fd); }
    int ioctl(int fd, unsigned long request, void* argument) override {
        if (request != VIDIOC_ENUM_FMT) return system_.ioctl(fd, request, argument);
        auto& wanted = *static_cast<v4l2_fmtdesc*>(argument);
        if (wanted.index == 0) {
            v4l2_fmtdesc offered = wanted;
            for (offered.index = 0; !xioctl(system_, fd, VIDIOC_ENUM_FMT, &offered); ++offered.index) {
                if (offered.pixelformat != fourcc_) continue;
                offered.index = 0;
                wanted = offered;
                return 0;
            }
        }
        errno = EINVAL;
        return -1;
    }
    void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override {
        return system_.mmap(length, protection, flags, fd, offset);
    }
    int munmap(void* address, std::size_t length) override { return system_.munmap(address, length); }
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override { return system_.poll(fds, count, timeoutMs); }

private:
    DeviceIo& system_ = systemDeviceIo();
    std::uint32_t fourcc_;
};

std::string fourccText(std::uint32_t fourcc) {
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) text += static_cast<char>((fourcc >> shift) & 0xff);
    return text;
}

struct Rgb {
    int r, g, b;
};

constexpr Rgb bars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                         {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
// Limited-range YUV and 4:2:0 chroma cost a few steps at most in the middle of a bar; the stream's
// JPEG at quality 72 a few more.
constexpr int tolerance = 12;
constexpr int streamTolerance = 20;

// Every bar's colour at its middle, in the top, middle and bottom rows of a picture whose rows
// `rowAt` gives as R, G, B, A.
template <class RowAt>
std::string checkBars(const char* what, int width, int height, int tolerance, RowAt rowAt) {
    for (int row : {height / 8, height / 2, height * 7 / 8}) {
        const std::uint8_t* line = rowAt(row);
        if (!line) return std::string(what) + ": no pixels";
        for (int bar = 0; bar < 8; ++bar) {
            const int x = (2 * bar + 1) * width / 16;
            const std::uint8_t* pixel = line + x * 4;
            const Rgb got{pixel[0], pixel[1], pixel[2]};
            const Rgb& want = bars[bar];
            if (std::abs(got.r - want.r) > tolerance || std::abs(got.g - want.g) > tolerance ||
                std::abs(got.b - want.b) > tolerance || pixel[3] != 255) {
                char text[200];
                std::snprintf(text, sizeof text, "%s: bar %d at (%d,%d) is (%d,%d,%d,%d), want (%d,%d,%d,255)", what,
                              bar, x, row, got.r, got.g, got.b, pixel[3], want.r, want.g, want.b);
                return text;
            }
        }
    }
    return {};
}

// Decodes a JPEG to RGBA rows; nothing when it does not decode.
std::vector<std::uint8_t> decodeJpeg(std::string_view jpeg, int& width, int& height) {
    tjhandle decoder = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(jpeg.data()));
    std::vector<std::uint8_t> rgba;
    if (tjDecompressHeader3(decoder, bytes, jpeg.size(), &width, &height, &subsampling, &colourspace) == 0) {
        rgba.resize(std::size_t(width) * height * 4);
        if (tjDecompress2(decoder, bytes, jpeg.size(), rgba.data(), width, 0, height, TJPF_RGBA, 0) != 0) rgba.clear();
    }
    tjDestroy(decoder);
    return rgba;
}

std::string checkFrame(const Frame& frame, PixelFormat asked) {
    if (frame.format != asked) return "the frame is not in the format asked for";
    RgbaRows rows(frame);
    if (!rows) return "the frame's pixels cannot be read";
    if (auto problem = checkBars("pixels", frame.width, frame.height, tolerance, [&](int y) { return rows.row(y); });
        !problem.empty())
        return problem;

    StreamEncoder encoder;
    const auto jpeg = encoder.streamJpeg(frame);
    if (!jpeg) return "no stream JPEG";
    int width = 0, height = 0;
    const auto rgba = decodeJpeg(*jpeg, width, height);
    if (rgba.empty()) return "the stream JPEG does not decode";
    return checkBars("stream JPEG", width, height, streamTolerance,
                     [&](int y) { return rgba.data() + std::size_t(y) * width * 4; });
}

// The --pictures files of one frame (see the top of this file).
std::string writePictures(const std::string& dir, const std::string& fourcc, const Frame& frame,
                          const v4l2_format& format, bool multiPlanar) {
    const std::string base = dir + "/" + fourcc;
    const std::uint32_t colorspace = multiPlanar ? format.fmt.pix_mp.colorspace : format.fmt.pix.colorspace;
    const std::uint32_t encoding = multiPlanar ? format.fmt.pix_mp.ycbcr_enc : format.fmt.pix.ycbcr_enc;
    const std::uint32_t quantization = multiPlanar ? format.fmt.pix_mp.quantization : format.fmt.pix.quantization;
    std::ofstream(base + ".txt") << frame.width << ' ' << frame.height << ' ' << frame.stride << ' '
                                 << frame.chromaStride << ' ' << colorspace << ' ' << encoding << ' ' << quantization
                                 << '\n';
    std::ofstream raw(base + ".raw", std::ios::binary);
    raw.write(reinterpret_cast<const char*>(frame.data.get()), std::streamsize(frame.stride) * frame.height);
    const int chromaPlanes = frame.format == PixelFormat::i420 ? 2 : frame.format == PixelFormat::nv12 ? 1 : 0;
    for (int plane = 0; plane < chromaPlanes; ++plane)
        raw.write(reinterpret_cast<const char*>(frame.chroma[plane]),
                  std::streamsize(frame.chromaStride) * ((frame.height + 1) / 2));

    RgbaRows rows(frame);
    if (!rows) return "the frame's pixels cannot be read";
    std::ofstream pixels(base + ".rgba", std::ios::binary);
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* line = rows.row(y);
        if (!line) return "no pixels";
        pixels.write(reinterpret_cast<const char*>(line), std::streamsize(frame.width) * 4);
    }
    StreamEncoder encoder;
    const auto jpeg = encoder.streamJpeg(frame);
    int width = 0, height = 0;
    const auto decoded = jpeg ? decodeJpeg(*jpeg, width, height) : std::vector<std::uint8_t>();
    if (decoded.empty() || width != frame.width || height != frame.height) return "no stream JPEG of the frame's size";
    std::ofstream(base + ".jpeg.rgba", std::ios::binary)
        .write(reinterpret_cast<const char*>(decoded.data()), std::streamsize(decoded.size()));
    return {};
}

struct Outcome {
    std::string problem;  // empty when the format passed
    int width = 0, height = 0;
    double negotiatedRate = 0, measuredRate = 0;
};

// Streams `devnode` in `fourcc` and checks a frame, or with `pictures` a directory writes its
// files there.
Outcome capture(const std::string& devnode, std::uint32_t fourcc, double seconds, const std::string& pictures) {
    OneFormatIo io(fourcc);
    const int fd = io.open(devnode, nodeOpenFlags);
    if (fd < 0) return {"cannot open the node"};
    NodeDescription description;
    if (describeNode(io, fd, description) || description.captureType == 0) {
        io.close(fd);
        return {"not a capture node"};
    }
    NodeStream stream(io, fd, description.captureType);
    if (!stream.prepare()) return {"the stream would not start"};

    Outcome outcome;
    outcome.width = stream.picture().width;
    outcome.height = stream.picture().height;
    v4l2_streamparm parameters{};
    parameters.type = description.captureType;
    if (!xioctl(io, fd, VIDIOC_G_PARM, &parameters) && parameters.parm.capture.timeperframe.numerator != 0)
        outcome.negotiatedRate = static_cast<double>(parameters.parm.capture.timeperframe.denominator) /
                                 parameters.parm.capture.timeperframe.numerator;

    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> first;
    Clock::time_point last;
    int frames = 0;
    stream.run(wake, [&](FramePtr frame) {
        const auto now = Clock::now();
        if (!first) {
            // The first picture may predate the pattern; the second is checked, then timed on.
            first = now;
            return;
        }
        if (frames == 0) {
            v4l2_format format{};
            format.type = description.captureType;
            if (frame->width != outcome.width || frame->height != outcome.height) outcome.problem = "wrong frame size";
            else if (pictures.empty()) outcome.problem = checkFrame(*frame, *pixelFormatOf(fourcc));
            else if (xioctl(io, fd, VIDIOC_G_FMT, &format)) outcome.problem = "the driver reports no format";
            else outcome.problem = writePictures(pictures, fourccText(fourcc), *frame, format,
                                                       description.captureType == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
        }
        ++frames;
        last = now;
        if (!outcome.problem.empty() || now - *first >= std::chrono::duration<double>(seconds)) {
            const std::uint64_t one = 1;
            if (write(wake, &one, sizeof one) < 0) std::perror("eventfd");
        }
    });
    close(wake);
    // A rate needs two frames; the pictures one.
    if (frames < (pictures.empty() ? 2 : 1) && outcome.problem.empty()) outcome.problem = "too few frames";
    if (frames >= 2) outcome.measuredRate = frames / std::chrono::duration<double>(last - *first).count();
    return outcome;
}

bool isYCbCr(std::uint32_t fourcc) {
    const auto format = pixelFormatOf(fourcc);
    return format && (*format == PixelFormat::yuyv || *format == PixelFormat::uyvy || *format == PixelFormat::nv12 ||
                      *format == PixelFormat::i420);
}

std::vector<std::uint32_t> readableFormats(const std::string& devnode) {
    std::vector<std::uint32_t> formats;
    DeviceIo& io = systemDeviceIo();
    const int fd = io.open(devnode, nodeOpenFlags);
    if (fd < 0) return formats;
    NodeDescription description;
    if (!describeNode(io, fd, description) && description.captureType != 0) {
        v4l2_fmtdesc offered{};
        offered.type = description.captureType;
        for (; !xioctl(io, fd, VIDIOC_ENUM_FMT, &offered); ++offered.index)
            if (pixelFormatOf(offered.pixelformat)) formats.push_back(offered.pixelformat);
    }
    io.close(fd);
    return formats;
}

}  // namespace
}  // namespace pavisto::platform::v4l2

int main(int argc, char** argv) {
    using namespace pavisto::platform::v4l2;
    std::string pictures;
    if (argc == 4 && std::string(argv[1]) == "--pictures") {
        pictures = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 2 || argc > 3 || (!pictures.empty() && argc != 2)) {
        std::fprintf(stderr, "usage: %s DEVNODE [SECONDS]\n       %s --pictures DIR DEVNODE\n", argv[0], argv[0]);
        return 2;
    }
    // One frame is all --pictures needs: the first is passed by, the second written.
    const double seconds = !pictures.empty() ? 0 : argc == 3 ? std::atof(argv[2]) : 2.0;
    auto formats = readableFormats(argv[1]);
    if (!pictures.empty()) {
        std::erase_if(formats, [](std::uint32_t fourcc) { return !isYCbCr(fourcc); });
    }
    if (formats.empty()) {
        std::printf("FAIL %s offers no format the program reads\n", argv[1]);
        return 1;
    }
    bool failed = false;
    for (std::uint32_t fourcc : formats) {
        const Outcome outcome = capture(argv[1], fourcc, seconds, pictures);
        std::printf("%s %s %dx%d negotiated %.2f/s measured %.2f/s%s%s\n", outcome.problem.empty() ? "ok  " : "FAIL",
                    fourccText(fourcc).c_str(), outcome.width, outcome.height, outcome.negotiatedRate,
                    outcome.measuredRate, outcome.problem.empty() ? "" : ": ", outcome.problem.c_str());
        std::fflush(stdout);
        failed = failed || !outcome.problem.empty();
    }
    return failed ? 1 : 0;
}
