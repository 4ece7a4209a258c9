// Latency of the stream pipeline in one process: a frame handed to Capture::captureOutput on a real
// work thread, scaled, encoded and sent to one viewer over a loopback socket through
// AsioConnection, until the last byte of its part has been handed to the socket (the send
// completion). Next to it the floor for the same frames: ARGBScale + tjCompress2 alone.
//
//   pipeline/arrival_to_sent   wall time per frame (manual time); counters median_ms and
//                              median_cpu_ms (the work thread's CPU time over the same span,
//                              which waiting for a core on a loaded machine does not inflate)
//   pipeline/floor             ARGBScale + tjCompress2 on prepared buffers, wall time;
//                              the same counters
//
// The clock handed to the capture moves one second further on each reading, so that every frame
// passes the 1/31 s pacing however fast the loop runs; everything else is the real thing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include "base/events.h"
#include "capture/capture.h"
#include "capture/stream_encoder.h"
#include "platform/sim/frame_maker.h"
#include "http/asio_connection.h"
#include "http/client.h"
#include "http/wire.h"
#include "app/client_viewer.h"
#include "support/scripted_platform.h"

namespace {

namespace asio = boost::asio;
using namespace pavisto;
using Steady = std::chrono::steady_clock;

constexpr int frameWidth = 2048;
constexpr int frameHeight = 2732;

class SteppingClock final : public Clock {
public:
    TimePoint now() const override { return Steady::now() + std::chrono::seconds(++calls_); }
    // It only ever runs ahead of the steady clock, so the steady clock's alarm never rings early by it.
    std::unique_ptr<Alarm> alarm(boost::asio::any_io_executor work) const override {
        return SteadyClock().alarm(std::move(work));
    }

private:
    mutable std::atomic<long> calls_{0};
};

// Passes everything through and reports when each stream part's send has completed.
class TimedConnection final : public Connection {
public:
    explicit TimedConnection(std::shared_ptr<Connection> inner) : inner_(std::move(inner)) {}

    std::function<void(Steady::time_point)> partSent;

    void start() override { inner_->start(); }
    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) override {
        inner_->receive(minimum, maximum, std::move(handler));
    }
    void send(std::vector<SharedBytes> pieces, SendCompletion completion) override {
        const bool part = !pieces.empty() && pieces[0] && pieces[0]->rfind("Content-Type: image/jpeg", 0) == 0;
        inner_->send(std::move(pieces), [this, part, completion = std::move(completion)](std::error_code error) {
            const auto at = Steady::now();
            if (completion) completion(error);
            if (part && partSent) partSent(at);
        });
    }
    void limitUnsent(std::size_t bytes) override { inner_->limitUnsent(bytes); }
    void cancel() override { inner_->cancel(); }
    bool closed() const override { return inner_->closed(); }

private:
    std::shared_ptr<Connection> inner_;
};

std::vector<platform::FramePtr> patternFrames() {
    static platform::sim::FrameMaker maker;
    static const std::vector<platform::FramePtr> frames = [] {
        std::vector<platform::FramePtr> made;
        for (int i = 0; i < 4; ++i) made.push_back(maker.next(frameWidth, frameHeight));
        return made;
    }();
    return frames;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// One capture with one viewer, whose bytes a thread of its own reads and throws away.
struct Pipeline {
    asio::io_context work{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(work);
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    EventChannel events{devNull, devNull};
    // Frames arrive only through captureOutput; the session delivers nothing of its own.
    testing::ScriptedPlatform platform;
    SteppingClock clock;
    // NodeStream parts are made on a thread of their own, as on the helper's pool.
    asio::thread_pool encoding{1};
    // The scripted device opens at once, on work.
    CaptureContext context{work.get_executor(), encoding.get_executor(), work.get_executor(), work.get_executor(), events,
                           clock};
    std::shared_ptr<Capture> capture;
    std::shared_ptr<TimedConnection> connection;
    std::thread workThread;
    std::thread reader;
    Steady::time_point capturedAt_ = Steady::now();
    asio::ip::tcp::socket viewer{work};

    Pipeline() {
        asio::ip::tcp::acceptor acceptor(work, {asio::ip::address_v4::loopback(), 0});
        viewer.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket accepted = acceptor.accept();
        connection = std::make_shared<TimedConnection>(std::make_shared<AsioConnection>(std::move(accepted)));
        reader = std::thread([fd = viewer.native_handle()] {
            std::vector<char> buffer(1 << 20);
            while (read(fd, buffer.data(), buffer.size()) > 0) {
            }
        });
        workThread = std::thread([this] { work.run(); });
        std::promise<void> attached;
        asio::post(work, [&] {
            capture = Capture::open(context, platform, platform.devices().front(), nullptr);
            capture->stream(std::make_shared<ClientViewer>(std::make_shared<Client>(connection)));
            attached.set_value();
        });
        attached.get_future().wait();
    }

    ~Pipeline() {
        std::promise<void> stopped;
        asio::post(work, [&] {
            capture->stop();
            capture.reset();
            stopped.set_value();
        });
        stopped.get_future().wait();
        viewer.shutdown(asio::ip::tcp::socket::shutdown_both);
        reader.join();
        guard.reset();
        work.stop();
        workThread.join();
        close(devNull);
    }

    struct Timing {
        double wall = 0;  // seconds from the frame's arrival on work to its part's send completion
        double cpu = 0;   // the work thread's CPU time over the same span
    };

    Timing oneFrame(const platform::FramePtr& made) {
        // Each delivery a new frame of the same pixels, made a second after the one before, so that
        // pacing (by when frames were made) encodes every one.
        auto frame = std::make_shared<platform::Frame>(*made);
        frame->capturedAt = capturedAt_ += std::chrono::seconds(1);
        std::promise<Steady::time_point> sent;
        Steady::time_point arrived;
        double cpuArrived = 0, cpuSent = 0;
        asio::post(work, [&] {
            connection->partSent = [&](Steady::time_point at) {
                cpuSent = threadCpuSeconds();
                sent.set_value(at);
            };
            arrived = Steady::now();
            cpuArrived = threadCpuSeconds();
            capture->captureOutput(std::move(frame));
        });
        const auto done = sent.get_future().get();
        std::promise<void> cleared;
        asio::post(work, [&] {
            connection->partSent = nullptr;
            cleared.set_value();
        });
        cleared.get_future().wait();
        return {std::chrono::duration<double>(done - arrived).count(), cpuSent - cpuArrived};
    }
};

void arrivalToSent(benchmark::State& state) {
    const auto frames = patternFrames();
    Pipeline pipeline;
    // The first part (sent when attaching) and one frame, so buffers and socket are warm.
    pipeline.oneFrame(frames[0]);
    std::vector<double> latencies, cpu;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto timing = pipeline.oneFrame(frames[i++ % frames.size()]);
        latencies.push_back(timing.wall);
        cpu.push_back(timing.cpu);
        state.SetIterationTime(timing.wall);
    }
    state.counters["median_ms"] = median(latencies) * 1e3;
    state.counters["median_cpu_ms"] = median(cpu) * 1e3;
}

void floorLatency(benchmark::State& state) {
    const auto frames = patternFrames();
    const PixelSize to = streamSize(frameWidth, frameHeight);
    std::vector<std::uint8_t> scaled(std::size_t(to.width) * to.height * 4);
    std::vector<unsigned char> out(tjBufSize(to.width, to.height, TJSAMP_420));
    tjhandle encoder = tjInitCompress();
    std::vector<double> latencies, cpu;
    std::size_t i = 0;
    for (auto _ : state) {
        const platform::Frame& frame = *frames[i++ % frames.size()];
        const auto start = Steady::now();
        const double cpuStart = threadCpuSeconds();
        if (libyuv::ARGBScale(frame.data.get(), int(frame.stride), frame.width, frame.height, scaled.data(),
                              to.width * 4, to.width, to.height, libyuv::kFilterBilinear) != 0) {
            std::abort();
        }
        unsigned char* buffer = out.data();
        unsigned long size = out.size();
        if (tjCompress2(encoder, scaled.data(), to.width, to.width * 4, to.height, TJPF_BGRX, &buffer, &size,
                        TJSAMP_420, 72, TJFLAG_NOREALLOC) != 0) {
            std::abort();
        }
        const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
        cpu.push_back(threadCpuSeconds() - cpuStart);
        latencies.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    tjDestroy(encoder);
    state.counters["median_ms"] = median(latencies) * 1e3;
    state.counters["median_cpu_ms"] = median(cpu) * 1e3;
}

BENCHMARK(arrivalToSent)->Name("pipeline/arrival_to_sent")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(floorLatency)->Name("pipeline/floor")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
