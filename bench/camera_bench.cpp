// What a camera's frame costs on its way to a stream part, per input format, against the least the
// libraries can do with it. CPU time throughout.
//
//   floor/<input>         the library calls alone, on prepared buffers: YUYV to planes, scaled,
//                         encoded from them; a camera JPEG that fits copied once; a larger one
//                         decoded whole to planes, scaled and encoded
//   through_bgra/<input>  the same frames through BGRA pixels, as the helper made its parts before
//   encoder/<input>       StreamEncoder::streamJpeg on the frame as the backend hands it over
//   encoder/<input>/<colour>  the same for a YUYV camera that says its samples are BT.601 in full
//                         range (encoded as they are) or BT.709 in video range (mixed into
//                         BT.601's on the planes), beside BT.601 in video range (stretched)
//   helper/<input>        the whole way: a fake V4L2 camera at 30 frames/s, the backend's capture
//                         thread, the capture, the encoding pool and a viewer that takes every part;
//                         the process's CPU per part, less what the fake driver spends filling its
//                         buffers (a camera's DMA costs the CPU nothing)
//   decode/<size>/<n>of8  a camera JPEG decoded to planes at a DCT scale, then scaled to the
//                         stream size: where decoding smaller is cheaper than decoding whole
//
// Inputs are camera-like pictures (gradients, edges, sensor noise); Motion-JPEG comes as USB cameras
// send it: 4:2:2 at quality 85, without Huffman tables.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <libyuv.h>
#include <turbojpeg.h>

#include "base/events.h"
#include "capture/registry.h"
#include "capture/stream_encoder.h"
#include "platform/v4l2/frame_reader.h"
#include "platform/v4l2/v4l2_platform.h"
#include "http/wire.h"
#include "support/camera_patterns.h"
#include "support/fake_device_io.h"
#include "support/fake_udev.h"

namespace {

using namespace pavisto;
using platform::PixelFormat;
using platform::v4l2::testing::FakeDeviceIo;
using platform::v4l2::testing::FakeNode;
using platform::v4l2::testing::FakeUdev;
using platform::v4l2::testing::withoutHuffmanTables;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "camera_bench: %s\n", what);
    std::exit(1);
}

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double processCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec * 1e-6;
}

// ---- inputs ----

// Gradients, a few sharp-edged shapes and sensor noise, as BGRA.
std::vector<std::uint8_t> cameraPicture(int width, int height) {
    std::vector<std::uint8_t> bgra(std::size_t(width) * height * 4);
    // Sensor noise of a few steps, from a cheap generator: a 4K picture is made in a blink.
    std::uint32_t state = 1;
    auto noise = [&state](auto&) {
        state = state * 1664525u + 1013904223u;
        return float(int(state >> 29) - 4);
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float u = float(x) / width, v = float(y) / height;
            float r = 60 + 150 * u, g = 80 + 100 * v + 30 * std::sin(u * 40), b = 170 - 120 * u * v;
            if (std::fmod(u * 7 + v * 3, 1.0f) < 0.12f) r = g = b = 235;    // window frames, shelves
            if (std::hypot(u - 0.6f, v - 0.45f) < 0.18f) r = 200, g = 150, b = 120;  // a face, say
            std::uint8_t* p = &bgra[(std::size_t(y) * width + x) * 4];
            p[0] = std::uint8_t(std::clamp(b + noise(random), 0.0f, 255.0f));
            p[1] = std::uint8_t(std::clamp(g + noise(random), 0.0f, 255.0f));
            p[2] = std::uint8_t(std::clamp(r + noise(random), 0.0f, 255.0f));
            p[3] = 255;
        }
    return bgra;
}


// A camera's input, made the first time a benchmark asks for its bytes: the ones a filter leaves
// out cost nothing (a 4K picture is slow to make under emulation).
struct Input {
    Input(std::string name, std::uint32_t fourcc, int width, int height)
        : name(std::move(name)), fourcc(fourcc), width(width), height(height) {}

    std::string name;
    std::uint32_t fourcc;
    int width, height;

    // As the driver fills its buffer.
    const std::vector<std::uint8_t>& bytes() const {
        if (made.empty()) made = make();
        return made;
    }

private:
    std::vector<std::uint8_t> make() const {
        const auto bgra = cameraPicture(width, height);
        std::vector<std::uint8_t> out;
        if (fourcc == V4L2_PIX_FMT_YUYV) {
            out.resize(std::size_t(width) * height * 2);
            libyuv::ARGBToYUY2(bgra.data(), width * 4, out.data(), width * 2, width, height);
            return out;
        }
        tjhandle encoder = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        if (tjCompress2(encoder, bgra.data(), width, width * 4, height, TJPF_BGRX, &jpeg, &size, TJSAMP_422, 85, 0))
            fail("making the camera's JPEG");
        out = withoutHuffmanTables({jpeg, jpeg + size});
        tjFree(jpeg);
        tjDestroy(encoder);
        return out;
    }

    mutable std::vector<std::uint8_t> made;
};

const Input& input(std::uint32_t fourcc, int width, int height) {
    static std::vector<std::unique_ptr<Input>> known;
    for (const auto& in : known)
        if (in->fourcc == fourcc && in->width == width && in->height == height) return *in;
    const std::string name = std::string(fourcc == V4L2_PIX_FMT_YUYV ? "yuyv" : "mjpeg") + "/" +
                             std::to_string(width) + "x" + std::to_string(height);
    known.push_back(std::make_unique<Input>(name, fourcc, width, height));
    return *known.back();
}

// The frame the backend hands over for `in`.
platform::FramePtr frameOf(const Input& in) {
    const PixelFormat format = in.fourcc == V4L2_PIX_FMT_YUYV ? PixelFormat::yuyv : PixelFormat::jpeg;
    platform::v4l2::FrameReader reader({format, in.width, in.height, 0}, true);
    // Held by the frame, as a driver's buffer is.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(in.bytes());
    auto frame = reader.read({bytes, bytes->data()}, bytes->size(), std::chrono::steady_clock::now());
    if (!frame) fail("the backend refused the input");
    return frame;
}

// ---- the library floor ----

// Planes of a 4:2:0 picture, owned.
struct I420 {
    int width, height;
    std::vector<std::uint8_t> bytes;
    std::uint8_t* plane[3];
    int stride[3];
    I420(int w, int h) : width(w), height(h), bytes(std::size_t(w) * h + 2 * std::size_t((w + 1) / 2) * ((h + 1) / 2)) {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        plane[0] = bytes.data(), plane[1] = plane[0] + std::size_t(w) * h, plane[2] = plane[1] + std::size_t(cw) * ch;
        stride[0] = w, stride[1] = stride[2] = cw;
    }
};

class Floor {
public:
    explicit Floor(const Input& in)
        : in_(in), to_(streamSize(in.width, in.height)), whole_(in.width, in.height), scaled_(to_.width, to_.height),
          out_(tjBufSize(std::max(in.width, to_.width), std::max(in.height, to_.height), TJSAMP_444)),
          pixels_(std::size_t(in.width) * in.height * 4), scaledPixels_(std::size_t(to_.width) * to_.height * 4) {}
    ~Floor() {
        tjDestroy(compressor_);
        tjDestroy(decompressor_);
    }

    // YUYV to planes, scaled, encoded; a JPEG that fits copied; a larger one decoded to planes.
    void floor() {
        const bool fits = to_.width == in_.width && to_.height == in_.height;
        if (in_.fourcc == V4L2_PIX_FMT_YUYV) {
            libyuv::YUY2ToI420(in_.bytes().data(), in_.width * 2, whole_.plane[0], whole_.stride[0], whole_.plane[1],
                               whole_.stride[1], whole_.plane[2], whole_.stride[2], in_.width, in_.height);
        } else if (fits) {
            std::memcpy(out_.data(), in_.bytes().data(), in_.bytes().size());
            benchmark::ClobberMemory();
            return;
        } else {
            int subsampling = TJSAMP_422;
            const int cw = tjPlaneWidth(1, in_.width, subsampling), ch = tjPlaneHeight(1, in_.height, subsampling);
            std::vector<std::uint8_t>& planes = decoded_;
            planes.resize(std::size_t(in_.width) * in_.height + 2 * std::size_t(cw) * ch);
            unsigned char* dst[3] = {planes.data(), planes.data() + std::size_t(in_.width) * in_.height,
                                     planes.data() + std::size_t(in_.width) * in_.height + std::size_t(cw) * ch};
            int strides[3] = {in_.width, cw, cw};
            if (tjDecompressToYUVPlanes(decompressor_, in_.bytes().data(), in_.bytes().size(), dst, in_.width, strides,
                                        in_.height, 0) != 0 &&
                tjGetErrorCode(decompressor_) != TJERR_WARNING)
                fail("decoding");
            libyuv::ScalePlane(dst[0], strides[0], in_.width, in_.height, scaled_.plane[0], scaled_.stride[0],
                               to_.width, to_.height, libyuv::kFilterBox);
            for (int i = 1; i < 3; ++i)
                libyuv::ScalePlane(dst[i], strides[i], cw, ch, scaled_.plane[i], scaled_.stride[i], (to_.width + 1) / 2,
                                   (to_.height + 1) / 2, libyuv::kFilterBox);
            compress(scaled_);
            return;
        }
        if (fits) {
            compress(whole_);
            return;
        }
        libyuv::I420Scale(whole_.plane[0], whole_.stride[0], whole_.plane[1], whole_.stride[1], whole_.plane[2],
                          whole_.stride[2], in_.width, in_.height, scaled_.plane[0], scaled_.stride[0],
                          scaled_.plane[1], scaled_.stride[1], scaled_.plane[2], scaled_.stride[2], to_.width,
                          to_.height, libyuv::kFilterBox);
        compress(scaled_);
    }

    // The path before: BGRA pixels, scaled, encoded.
    void throughBgra() {
        if (in_.fourcc == V4L2_PIX_FMT_YUYV) {
            libyuv::YUY2ToARGB(in_.bytes().data(), in_.width * 2, pixels_.data(), in_.width * 4, in_.width, in_.height);
        } else if (tjDecompress2(decompressor_, in_.bytes().data(), in_.bytes().size(), pixels_.data(), in_.width, 0,
                                 in_.height, TJPF_BGRA, 0) != 0 &&
                   tjGetErrorCode(decompressor_) != TJERR_WARNING) {
            fail("decoding");
        }
        const std::uint8_t* from = pixels_.data();
        if (to_.width != in_.width || to_.height != in_.height) {
            libyuv::ARGBScale(pixels_.data(), in_.width * 4, in_.width, in_.height, scaledPixels_.data(), to_.width * 4,
                              to_.width, to_.height, libyuv::kFilterBilinear);
            from = scaledPixels_.data();
        }
        unsigned char* out = out_.data();
        unsigned long size = out_.size();
        if (tjCompress2(compressor_, from, to_.width, to_.width * 4, to_.height, TJPF_BGRX, &out, &size, TJSAMP_420, 72,
                        TJFLAG_NOREALLOC) != 0)
            fail("encoding");
    }

private:
    void compress(const I420& planes) {
        unsigned char* out = out_.data();
        unsigned long size = out_.size();
        const unsigned char* sources[3] = {planes.plane[0], planes.plane[1], planes.plane[2]};
        if (tjCompressFromYUVPlanes(compressor_, sources, planes.width, planes.stride, planes.height, TJSAMP_420, &out,
                                    &size, 72, TJFLAG_NOREALLOC) != 0)
            fail("encoding");
    }

    const Input& in_;
    PixelSize to_;
    I420 whole_, scaled_;
    std::vector<std::uint8_t> out_, pixels_, scaledPixels_, decoded_;
    tjhandle compressor_ = tjInitCompress();
    tjhandle decompressor_ = tjInitDecompress();
};

void floorOf(benchmark::State& state, const Input* in) {
    Floor floor(*in);
    for (auto _ : state) floor.floor();
}

// The same, one frame every 1/30 s as a camera delivers them: caches and clocks as cold as the
// helper's own.
void floorPaced(benchmark::State& state, const Input* in) {
    Floor floor(*in);
    auto tick = std::chrono::steady_clock::now();
    for (auto _ : state) {
        tick += std::chrono::nanoseconds(1'000'000'000 / 30);
        std::this_thread::sleep_until(tick);
        const double before = threadCpu();
        floor.floor();
        state.SetIterationTime(threadCpu() - before);
    }
}

void throughBgra(benchmark::State& state, const Input* in) {
    Floor floor(*in);
    for (auto _ : state) floor.throughBgra();
}

void encoder(benchmark::State& state, const Input* in, platform::ColourMatrix matrix,
             platform::ColourRange range) {
    auto frame = std::make_shared<platform::Frame>(*frameOf(*in));
    frame->matrix = matrix;
    frame->range = range;
    StreamEncoder encoder;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto jpeg = encoder.streamJpeg(*frame);
        if (!jpeg) fail("streamJpeg");
        bytes = jpeg->size();
    }
    state.counters["jpeg_bytes"] = double(bytes);
}

// ---- the whole way, through the fake camera ----

// Takes every part at once, as a viewer with room in its socket does.
class CountingViewer final : public StreamViewer {
public:
    bool closed() const override { return false; }
    void close() override {}
    void startStream() override {}
    void sendFrame(const SharedBytes& jpeg) override {
        bytes = jpeg->size();
        parts.fetch_add(1, std::memory_order_release);
    }
    void unavailable(Unavailable) override {}

    std::atomic<int> parts{0};
    std::size_t bytes = 0;
};

void helper(benchmark::State& state, const Input* in) {
    in->bytes();  // made now: the fake driver stamps a frame when it has it
    boost::asio::io_context work;
    auto guard = boost::asio::make_work_guard(work);
    std::thread workThread([&] { work.run(); });
    boost::asio::thread_pool encoding(std::max(1u, std::thread::hardware_concurrency()));
    boost::asio::thread_pool snapshots(1);
    boost::asio::thread_pool opening(1);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    EventChannel events(devNull, devNull);
    SteadyClock clock;

    FakeDeviceIo io;
    FakeNode node;
    node.modes = {{in->fourcc, std::uint32_t(in->width), std::uint32_t(in->height), {{1, 30}}}};
    node.picture = [in](std::uint32_t, std::uint32_t, std::uint32_t) { return in->bytes(); };
    auto udev = std::make_unique<FakeUdev>();
    const auto camera = platform::v4l2::testing::usbNode("video0", "0", "SN1");
    io.addNode(camera.devnode, node);
    udev->devices.push_back(camera);
    platform::v4l2::V4l2Platform platform(work.get_executor(), io, std::move(udev), std::chrono::milliseconds(100));
    CaptureRegistry captures(
        {work.get_executor(), encoding.get_executor(), snapshots.get_executor(), opening.get_executor(), events, clock},
        platform);
    auto viewer = std::make_shared<CountingViewer>();
    std::shared_ptr<Capture> capture;
    boost::asio::post(work, [&] {
        const auto devices = platform.devices();
        if (devices.empty()) return;
        capture = captures.findOrOpen(devices.front().id);
        if (capture) capture->stream(viewer);
    });
    // Frames pushed before the session runs would be nobody's.
    std::atomic<bool> opened{false};
    for (int i = 0; i < 200 && !opened; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        boost::asio::post(work, [&] { opened = capture && !capture->opening(); });
    }
    if (!opened) fail("the fake camera did not open");

    // One frame per tick of 30 frames/s, each waited for: the CPU it took, less the fake driver's.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / 30);
    auto tick = std::chrono::steady_clock::now(), pushed = tick - period;
    int parts = 0;
    double spent = 0;
    for (auto _ : state) {
        // The fake driver stamps a frame when it fills it: never two fills closer than a period, or
        // the stream's pacing (1/31 s by those stamps) would rightly pass one by.
        tick = std::max(tick + period, pushed + period);
        std::this_thread::sleep_until(tick);
        const double processBefore = processCpu(), benchBefore = threadCpu();
        pushed = std::chrono::steady_clock::now();
        io.pushFrames(camera.devnode, 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (viewer->parts.load(std::memory_order_acquire) <= parts) {
            if (std::chrono::steady_clock::now() > deadline) fail("no part came");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ++parts;
        // This thread fills the driver's buffer and waits: none of it is the helper's.
        const double cpu = (processCpu() - processBefore) - (threadCpu() - benchBefore);
        spent += cpu;
        state.SetIterationTime(cpu);
    }
    state.counters["cpu_ms_per_part"] = spent / std::max(1, parts) * 1e3;
    state.counters["part_bytes"] = double(viewer->bytes);

    boost::asio::post(work, [&] {
        captures.drop(captures.all().begin()->first);
        capture.reset();
    });
    guard.reset();
    workThread.join();
    close(devNull);
}

// ---- where decoding smaller pays ----

void decodeAtScale(benchmark::State& state, const Input* in, tjscalingfactor factor) {
    const PixelSize to = streamSize(in->width, in->height);
    const int w = TJSCALED(in->width, factor), h = TJSCALED(in->height, factor);
    const int cw = tjPlaneWidth(1, w, TJSAMP_422), ch = tjPlaneHeight(1, h, TJSAMP_422);
    std::vector<std::uint8_t> planes(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
    unsigned char* dst[3] = {planes.data(), planes.data() + std::size_t(w) * h,
                             planes.data() + std::size_t(w) * h + std::size_t(cw) * ch};
    int strides[3] = {w, cw, cw};
    I420 out(to.width, to.height);
    tjhandle decoder = tjInitDecompress();
    for (auto _ : state) {
        if (tjDecompressToYUVPlanes(decoder, in->bytes().data(), in->bytes().size(), dst, w, strides, h, 0) != 0 &&
            tjGetErrorCode(decoder) != TJERR_WARNING)
            fail("decoding");
        libyuv::ScalePlane(dst[0], w, w, h, out.plane[0], out.stride[0], to.width, to.height, libyuv::kFilterBox);
        for (int i = 1; i < 3; ++i)
            libyuv::ScalePlane(dst[i], cw, cw, ch, out.plane[i], out.stride[i], (to.width + 1) / 2, (to.height + 1) / 2,
                               libyuv::kFilterBox);
    }
    tjDestroy(decoder);
}

}  // namespace

int main(int argc, char** argv) {
    struct Size {
        std::uint32_t fourcc;
        int width, height;
    };
    const Size inputs[] = {
        {V4L2_PIX_FMT_YUYV, 1280, 720},   {V4L2_PIX_FMT_YUYV, 1920, 1080}, {V4L2_PIX_FMT_MJPEG, 1280, 720},
        {V4L2_PIX_FMT_MJPEG, 1920, 1080}, {V4L2_PIX_FMT_MJPEG, 3840, 2160},
    };
    for (const auto& size : inputs) {
        const Input* in = &input(size.fourcc, size.width, size.height);
        benchmark::RegisterBenchmark(("floor/" + in->name).c_str(), floorOf, in)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("floor_paced/" + in->name).c_str(), floorPaced, in)
            ->UseManualTime()
            ->Iterations(60)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("through_bgra/" + in->name).c_str(), throughBgra, in)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("encoder/" + in->name).c_str(), encoder, in, platform::ColourMatrix::bt601,
                                     platform::ColourRange::video)
            ->Unit(benchmark::kMillisecond);
        if (size.fourcc == V4L2_PIX_FMT_YUYV) {
            benchmark::RegisterBenchmark(("encoder/" + in->name + "/bt601-full").c_str(), encoder, in,
                                         platform::ColourMatrix::bt601, platform::ColourRange::full)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("encoder/" + in->name + "/bt709").c_str(), encoder, in,
                                         platform::ColourMatrix::bt709, platform::ColourRange::video)
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark(("helper/" + in->name).c_str(), helper, in)
            ->UseManualTime()
            ->Iterations(60)
            ->Unit(benchmark::kMillisecond);
    }
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    for (const auto& size : {Size{V4L2_PIX_FMT_MJPEG, 1920, 1080}, Size{V4L2_PIX_FMT_MJPEG, 2560, 1440},
                             Size{V4L2_PIX_FMT_MJPEG, 3840, 2160}}) {
        const Input* in = &input(size.fourcc, size.width, size.height);
        const PixelSize to = streamSize(in->width, in->height);
        for (int i = 0; i < count; ++i) {
            const tjscalingfactor f = factors[i];
            if (f.num > f.denom || TJSCALED(in->width, f) < to.width || TJSCALED(in->height, f) < to.height) continue;
            const std::string name = "decode/" + std::to_string(in->width) + "x" + std::to_string(in->height) + "/" +
                                     std::to_string(f.num * 8 / f.denom) + "of8";
            benchmark::RegisterBenchmark(name.c_str(), decodeAtScale, in, f)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
