// End-to-end stream figures of the built helper on a simulated device, measured from outside as a
// parent and its viewers see it, plus the library floor for the same pictures in this process.
//
//   stream_viewers floor [WIDTH HEIGHT]
//       the floor (ARGBScale + tjCompress2 on prepared buffers), StreamEncoder::streamJpeg and the
//       simulator's cost of one frame, on the simulator's own pictures; CPU time, best of batches
//   stream_viewers viewers HELPER WIDTH HEIGHT FPS SECONDS REPEAT N...
//       starts HELPER on one simulated device, then for each N connects N viewers that read the
//       Motion-JPEG stream as fast as they can, and over REPEAT windows of SECONDS each (after a
//       warm-up) reports parts per viewer, the helper's CPU time and resident memory
//   stream_viewers dump WIDTH HEIGHT COUNT FILE
//       writes COUNT frames of the simulator's pattern as raw BGRA, for other encoders to read
//
// Every figure is one JSON object per line on standard output.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <libyuv/scale_argb.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include "capture/stream_encoder.h"
#include "platform/sim/frame_maker.h"
#include "support/helper_process.h"
#include "support/multipart_reader.h"
#include "support/process_status.h"

namespace {

using Json = nlohmann::json;
using namespace pavisto;
using SteadyTime = std::chrono::steady_clock::time_point;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "stream_viewers: %s\n", what.c_str());
    std::exit(1);
}

void print(const Json& figure) {
    std::printf("%s\n", figure.dump().c_str());
    std::fflush(stdout);
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// ---- floor ----

// A few consecutive frames of the pattern, held so the maker cannot repaint them.
std::vector<platform::FramePtr> patternFrames(int width, int height, int count) {
    platform::sim::FrameMaker maker;
    std::vector<platform::FramePtr> frames;
    for (int i = 0; i < count; ++i) frames.push_back(maker.next(width, height));
    return frames;
}

// The fastest of `batches` runs of `perBatch` calls, in CPU seconds per call.
template <typename Call>
double bestPerCall(int batches, int perBatch, Call&& call) {
    double best = 1e9;
    for (int b = 0; b < batches; ++b) {
        const double start = threadCpuSeconds();
        for (int i = 0; i < perBatch; ++i) call(i);
        best = std::min(best, (threadCpuSeconds() - start) / perBatch);
    }
    return best;
}

// ARGBScale + tjCompress2 from and into buffers made once, on the simulator's pictures.
class Floor {
public:
    Floor(int width, int height)
        : frames_(patternFrames(width, height, 4)), to_(streamSize(width, height)),
          scaled_(std::size_t(to_.width) * to_.height * 4), out_(tjBufSize(to_.width, to_.height, TJSAMP_420)),
          encoder_(tjInitCompress()) {}
    ~Floor() { tjDestroy(encoder_); }

    // CPU seconds per frame, the fastest of the batches.
    double measure(int batches, int perBatch) {
        return bestPerCall(batches, perBatch, [&](int i) { encode(*frames_[i % frames_.size()]); });
    }
    PixelSize to() const { return to_; }
    double averageBytes() const { return encoded_ ? bytes_ / encoded_ : 0; }

private:
    void encode(const platform::Frame& frame) {
        if (libyuv::ARGBScale(frame.data.get(), int(frame.stride), frame.width, frame.height, scaled_.data(),
                              to_.width * 4, to_.width, to_.height, libyuv::kFilterBilinear) != 0) {
            fail("ARGBScale failed");
        }
        unsigned char* buffer = out_.data();
        unsigned long size = out_.size();
        if (tjCompress2(encoder_, scaled_.data(), to_.width, to_.width * 4, to_.height, TJPF_BGRX, &buffer, &size,
                        TJSAMP_420, 72, TJFLAG_NOREALLOC) != 0) {
            fail("tjCompress2 failed");
        }
        bytes_ += double(size);
        ++encoded_;
    }

    std::vector<platform::FramePtr> frames_;
    PixelSize to_;
    std::vector<std::uint8_t> scaled_;
    std::vector<unsigned char> out_;
    tjhandle encoder_;
    double bytes_ = 0;
    long encoded_ = 0;
};

int floorCommand(int width, int height) {
    Floor meter(width, height);
    const double floor = meter.measure(7, 20);
    const auto frames = patternFrames(width, height, 4);
    const PixelSize to = meter.to();
    StreamEncoder encoder;
    const double streamJpeg = bestPerCall(7, 20, [&](int i) {
        if (!encoder.streamJpeg(*frames[i % frames.size()])) fail("streamJpeg failed");
    });

    // The simulator's share: a reused buffer repainted where the counter and the box changed.
    platform::sim::FrameMaker maker;
    maker.next(width, height);
    const double simFrame = bestPerCall(7, 60, [&](int) {
        if (!maker.next(width, height)) fail("no free simulator buffer");
    });

    print({{"kind", "floor"},
           {"width", width},
           {"height", height},
           {"scaled_width", to.width},
           {"scaled_height", to.height},
           {"floor_cpu_s", floor},
           {"stream_jpeg_cpu_s", streamJpeg},
           {"sim_frame_cpu_s", simFrame},
           {"jpeg_bytes", meter.averageBytes()}});
    return 0;
}

// ---- dump ----

int dumpCommand(int width, int height, long count, const std::string& path) {
    std::FILE* file = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (!file) fail("cannot write " + path);
    platform::sim::FrameMaker maker;
    for (long i = 0; i < count; ++i) {
        const auto frame = maker.next(width, height);
        for (int y = 0; y < frame->height; ++y) {
            if (std::fwrite(frame->data.get() + y * frame->stride, 1, std::size_t(frame->width) * 4, file) !=
                std::size_t(frame->width) * 4) {
                fail("short write to " + path);
            }
        }
    }
    if (std::fclose(file) != 0) fail("cannot finish " + path);
    return 0;
}

// ---- the helper, as its parent runs it ----

// A line of /proc/PID/status in kB.
long statusKb(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Busy and total jiffies of the whole machine, from /proc/stat.
std::pair<double, double> machineJiffies() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    double busy = 0, total = 0, v = 0;
    for (int i = 0; i < 8 && stat >> v; ++i) {
        total += v;
        if (i != 3 && i != 4) busy += v;  // idle, iowait
    }
    return {busy, total};
}

// ---- viewers ----

// One viewer's Motion-JPEG stream, read as it arrives.
struct Viewer {
    int fd = -1;
    pavisto::testing::MultipartReader stream;
    bool broken = false;
};

int connectViewer(int port, const std::string& token, const std::string& device) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("cannot connect");
    const std::string request = "GET /" + token + "/stream?device=" + device + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) != ssize_t(request.size())) fail("cannot send the request");
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

class Viewers {
public:
    Viewers() : epoll_(epoll_create1(EPOLL_CLOEXEC)), buffer_(1 << 20) {}
    ~Viewers() {
        closeAll();
        close(epoll_);
    }

    void add(int fd) {
        viewers_.push_back(std::make_unique<Viewer>());
        viewers_.back()->fd = fd;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = viewers_.back().get();
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    void closeAll() {
        for (auto& v : viewers_) close(v->fd);
        viewers_.clear();
    }

    // Reads whatever arrives until `until`.
    void pump(SteadyTime until) {
        epoll_event events[64];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            const int n = epoll_wait(epoll_, events, 64, int(left.count()));
            for (int i = 0; i < n; ++i) {
                auto* viewer = static_cast<Viewer*>(events[i].data.ptr);
                const ssize_t got = recv(viewer->fd, buffer_.data(), buffer_.size(), 0);
                if (got > 0) {
                    if (!viewer->stream.feed(std::string_view(buffer_.data(), std::size_t(got)))) viewer->broken = true;
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    viewer->broken = true;
                    epoll_ctl(epoll_, EPOLL_CTL_DEL, viewer->fd, nullptr);
                }
            }
        }
    }

    std::vector<long> parts() const {
        std::vector<long> out;
        for (auto& v : viewers_) out.push_back(v->stream.parts());
        return out;
    }
    long broken() const {
        return std::count_if(viewers_.begin(), viewers_.end(), [](auto& v) { return v->broken; });
    }

private:
    int epoll_;
    std::vector<char> buffer_;
    std::vector<std::unique_ptr<Viewer>> viewers_;
};

int viewersCommand(const std::string& program, int width, int height, int fps, double seconds, int repeat,
                   const std::vector<int>& counts) {
    const std::string device = "big";
    const Json scenario = {{"devices", {{{"id", device}, {"width", width}, {"height", height}, {"fps", fps}}}}};
    auto options = pavisto::testing::HelperProcess::Options::ofProgram(std::filesystem::absolute(program));
    options.scenario = scenario;
    options.errorPipe = false;
    pavisto::testing::HelperProcess helper(std::move(options));  // standard input held open: its end would end the helper
    if (!helper.readStart(std::chrono::seconds(10)).complete()) fail("no ready event from the helper in time");
    const int port = helper.port();
    const std::string token = helper.token();
    using namespace std::chrono;
    Floor floor(width, height);
    for (const int count : counts) {
        Viewers viewers;
        for (int i = 0; i < count; ++i) viewers.add(connectViewer(port, token, device));
        viewers.pump(steady_clock::now() + milliseconds(1500));  // warm-up: open, live, first parts
        for (int r = 0; r < repeat; ++r) {
            // Right before each window, under the same load; the viewers catch up afterwards.
            const double floorCpu = floor.measure(3, 8);
            viewers.pump(steady_clock::now() + milliseconds(300));
            const auto before = viewers.parts();
            const double cpu0 = pavisto::testing::cpuSeconds(helper.pid()), self0 = threadCpuSeconds();
            const auto machine0 = machineJiffies();
            const auto t0 = steady_clock::now();
            viewers.pump(t0 + duration_cast<steady_clock::duration>(duration<double>(seconds)));
            const double wall = duration<double>(steady_clock::now() - t0).count();
            const double cpu = pavisto::testing::cpuSeconds(helper.pid()) - cpu0, self = threadCpuSeconds() - self0;
            const auto machine1 = machineJiffies();
            const auto after = viewers.parts();
            std::vector<double> rates;
            long most = 0;
            for (std::size_t i = 0; i < after.size(); ++i) {
                rates.push_back((after[i] - before[i]) / wall);
                most = std::max(most, after[i] - before[i]);
            }
            std::sort(rates.begin(), rates.end());
            const double busy = (machine1.first - machine0.first) / (machine1.second - machine0.second);
            print({{"kind", "viewers"},
                   {"viewers", count},
                   {"window_s", wall},
                   {"fps_min", rates.front()},
                   {"fps_median", rates[rates.size() / 2]},
                   {"fps_max", rates.back()},
                   {"encoded_frames", most},
                   {"helper_cpu_s", cpu},
                   {"helper_cpu_per_frame_s", most ? cpu / most : 0.0},
                   {"floor_cpu_s", floorCpu},
                   {"reader_cpu_s", self},
                   {"machine_busy", busy},  // share of all cores busy, everyone included
                   {"vm_rss_kb", statusKb(helper.pid(), "VmRSS")},
                   {"vm_hwm_kb", statusKb(helper.pid(), "VmHWM")},
                   {"broken", viewers.broken()}});
        }
    }
    helper.closeInput();  // the end of input ends it; the launcher kills it if not within the second
    helper.waitExit(std::chrono::seconds(1));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 1 && args[0] == "floor") {
            return floorCommand(args.size() >= 3 ? std::stoi(args[1]) : 2048, args.size() >= 3 ? std::stoi(args[2]) : 2732);
        }
        if (args.size() == 5 && args[0] == "dump") {
            return dumpCommand(std::stoi(args[1]), std::stoi(args[2]), std::stol(args[3]), args[4]);
        }
        if (args.size() >= 8 && args[0] == "viewers") {
            std::vector<int> counts;
            for (std::size_t i = 7; i < args.size(); ++i) counts.push_back(std::stoi(args[i]));
            return viewersCommand(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4]), std::stod(args[5]),
                                  std::stoi(args[6]), counts);
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
    std::fprintf(stderr,
                 "usage: stream_viewers floor [WIDTH HEIGHT]\n"
                 "       stream_viewers viewers HELPER WIDTH HEIGHT FPS SECONDS REPEAT N...\n"
                 "       stream_viewers dump WIDTH HEIGHT COUNT FILE|-\n");
    return 2;
}
