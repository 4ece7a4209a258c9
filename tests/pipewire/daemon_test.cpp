// The PipeWire backend in a private PipeWire session: run inside scripts/desktop-session, which
// starts the daemons; each test makes its own camera nodes with scripts/pipewire-camera.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spa/param/video/color.h>

#include "platform/pipewire/pipewire_platform.h"
#include "platform/video_output.h"
#include "mode_camera.h"
#include "desktop_daemon.h"
#include "support/child_process.h"
#include "support/wait_until.h"
#include "support/work_thread.h"

namespace pavisto::platform::pipewire {
namespace {

using testing::ChildProcess;
using testing::WorkThread;
using testing::waitUntil;

// A camera node for as long as the object lives; its end is the camera's unplugging.
std::unique_ptr<ChildProcess> camera(const std::string& name, const std::string& format = "YUY2",
                                     const std::string& size = "1280x720", int rate = 30) {
    ChildProcess::Options options;
    options.program = PAVISTO_SCRIPTS "/pipewire-camera";
    options.arguments = std::vector<std::string>{options.program, name, format, size, std::to_string(rate)};
    options.inputPipe = false;
    return std::make_unique<ChildProcess>(std::move(options));
}

std::string cameraId(const std::string& name) { return "test-camera." + name; }

// The daemon's own test source as a camera, for as long as the object lives: it offers every size
// from 1x1 to 2147483647x2147483647 at any rate, in RGB and UYVY.
std::unique_ptr<ChildProcess> testSource(const std::string& name) {
    ChildProcess::Options options;
    options.program = "/usr/bin/pw-cli";
    options.arguments = std::vector<std::string>{options.program};
    options.errorPipe = false;
    auto cli = std::make_unique<ChildProcess>(std::move(options));
    // The node is the client's: it goes when pw-cli does, at the end of its input.
    cli->writeInput("create-node adapter { factory.name=videotestsrc node.name=" + cameraId(name) +
                    " node.description=" + name + " media.class=Video/Source media.role=Camera }\n");
    return cli;
}

struct Frames;

class Pipewire : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DESKTOP_SESSION_ANSWER")) GTEST_SKIP() << "run inside scripts/desktop-session";
        platform = openPlatform(work.io.get_executor());
        ASSERT_TRUE(platform) << "no PipeWire daemon answered";
    }
    void TearDown() override {
        if (platform) work.run([&] { platform.reset(); });
    }

    std::vector<DeviceInfo> devices() {
        return work.run([&] { return platform->devices(); });
    }
    // Hot-plug calls land here; a member, so that calls still on their way after a test's body
    // find it alive until the platform is gone.
    void observe() {
        platform->observeDevices([this] { ++connected; },
                                 [this](std::optional<std::string> id) {
                                     std::lock_guard lock(mutex);
                                     gone.push_back(std::move(id));
                                 });
    }
    std::vector<std::optional<std::string>> departures() {
        std::lock_guard lock(mutex);
        return gone;
    }

    std::optional<DeviceInfo> listed(const std::string& id) {
        for (const DeviceInfo& device : devices())
            if (device.id == id) return device;
        return std::nullopt;
    }

    // Waits for the test's own `node` to be listed, opens it and reads a few frames into `frames`.
    void streamAFew(testing::ModeCamera& node, const char* name, Frames& frames);

    std::atomic<int> connected = 0;
    std::mutex mutex;
    std::vector<std::optional<std::string>> gone;
    WorkThread work;
    std::unique_ptr<CapturePlatform> platform;
};

// Counts what a session delivers, on the work thread.
struct Frames : FrameDelegate {
    void captureOutput(FramePtr frame) override {
        std::lock_guard lock(mutex);
        if (!frame) return;
        if (count == 0) first = std::chrono::steady_clock::now();
        last = std::chrono::steady_clock::now();
        ++count;
        latest = std::move(frame);
    }
    int seen() {
        std::lock_guard lock(mutex);
        return count;
    }

    std::mutex mutex;
    int count = 0;
    std::chrono::steady_clock::time_point first, last;
    FramePtr latest;
};

struct Opened {
    std::unique_ptr<CaptureSession> session;
    std::shared_ptr<VideoOutput> output;
};

// Opens the device the way a capture does: the input and session made on work, set up off it
// (here, on the test's thread), started on work. No session when a step refuses.
std::optional<Opened> open(WorkThread& work, CapturePlatform& platform, const DeviceInfo& device, FrameDelegate& frames) {
    InputResult input;
    Opened opened;
    work.run([&] {
        input = platform.makeInput(device);
        opened = {platform.makeSession(), std::make_shared<VideoOutput>()};
        opened.output->setSampleBufferDelegate(&frames, work.io.get_executor());
    });
    auto dropOnWork = [&] {
        work.run([&] { opened.session.reset(); });
        return std::nullopt;
    };
    if (!input.input || !input.input->open().empty() || !opened.session->canAddInput(*input.input)) return dropOnWork();
    opened.session->addInput(std::move(input.input));
    if (!opened.session->canAddOutput(*opened.output)) return dropOnWork();
    opened.session->addOutput(opened.output);
    work.run([&] { opened.session->startRunning(); });
    return opened;
}

void close(WorkThread& work, Opened& opened) {
    work.run([&] {
        opened.session->stopRunning();
        opened.session.reset();
    });
}

void Pipewire::streamAFew(testing::ModeCamera& node, const char* name, Frames& frames) {
    ASSERT_TRUE(node.ok()) << name;
    ASSERT_TRUE(waitUntil([&] { return listed(cameraId(name)).has_value(); })) << name;
    auto opened = open(work, *platform, *listed(cameraId(name)), frames);
    ASSERT_TRUE(opened) << name << ": the session did not take the camera";
    ASSERT_TRUE(waitUntil([&] { return frames.seen() >= 3; })) << name << ": " << frames.seen() << " frames";
    close(work, *opened);
}

TEST_F(Pipewire, ListsCameraNodesWithNameAndModel) {
    auto alpha = camera("Alpha");
    ASSERT_TRUE(waitUntil([&] { return listed(cameraId("Alpha")).has_value(); }));
    const DeviceInfo device = *listed(cameraId("Alpha"));
    EXPECT_EQ(device.name, "Alpha");
    EXPECT_EQ(device.model, "Test Alpha");
}

TEST_F(Pipewire, CameraPresentAtStartIsListedAtOnce) {
    auto early = camera("Early");
    ASSERT_TRUE(waitUntil([&] { return listed(cameraId("Early")).has_value(); }));
    // A platform made once the node is there lists it from the first call, without waiting.
    auto later = openPlatform(work.io.get_executor());
    ASSERT_TRUE(later);
    const bool found = work.run([&] {
        for (const DeviceInfo& device : later->devices())
            if (device.id == cameraId("Early")) return true;
        return false;
    });
    EXPECT_TRUE(found);
    work.run([&] { later.reset(); });
}

TEST_F(Pipewire, ArrivalAndRemovalAreHotPlugEvents) {
    observe();
    auto beta = camera("Beta");
    ASSERT_TRUE(waitUntil([&] { return connected == 1; }));
    EXPECT_TRUE(listed(cameraId("Beta")));

    beta.reset();
    ASSERT_TRUE(waitUntil([&] { return departures().size() == 1; }));
    EXPECT_EQ(departures()[0], cameraId("Beta"));
    EXPECT_FALSE(listed(cameraId("Beta")));

    // Back again: the same id.
    beta = camera("Beta");
    ASSERT_TRUE(waitUntil([&] { return connected == 2; }));
    EXPECT_TRUE(listed(cameraId("Beta")));
}

TEST_F(Pipewire, TwoNodesOfOneNameGetTwoIds) {
    auto first = camera("Twin");
    ASSERT_TRUE(waitUntil([&] { return listed(cameraId("Twin")).has_value(); }));
    auto second = camera("Twin");
    ASSERT_TRUE(waitUntil([&] { return devices().size() == 2; }));
    const auto all = devices();
    EXPECT_NE(all[0].id, all[1].id);
    // The one that was there first keeps its id.
    EXPECT_TRUE(listed(cameraId("Twin")));
}

struct FormatCase {
    const char* gst;
    PixelFormat expected;
};

class PipewireFormats : public Pipewire, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PipewireFormats, FramesComeInTheirOwnFormat) {
    const std::string name = std::string("Fmt-") + GetParam().gst;
    auto node = camera(name, GetParam().gst, "640x480", 30);
    ASSERT_TRUE(waitUntil([&] { return listed(cameraId(name)).has_value(); }));
    Frames frames;
    auto opened = open(work, *platform, *listed(cameraId(name)), frames);
    ASSERT_TRUE(opened) << "the session did not take the camera";
    ASSERT_TRUE(waitUntil([&] { return frames.seen() >= 60; })) << frames.seen() << " frames";
    close(work, *opened);
    std::lock_guard lock(frames.mutex);
    EXPECT_EQ(frames.latest->format, GetParam().expected);
    EXPECT_EQ(frames.latest->width, 640);
    EXPECT_EQ(frames.latest->height, 480);
    EXPECT_TRUE(wellFormed(*frames.latest));
    const double rate = (frames.count - 1) / std::chrono::duration<double>(frames.last - frames.first).count();
    std::printf("%s: %d frames at %.1f frames/s\n", GetParam().gst, frames.count, rate);
}

INSTANTIATE_TEST_SUITE_P(Each, PipewireFormats,
                         ::testing::Values(FormatCase{"YUY2", PixelFormat::yuyv}, FormatCase{"UYVY", PixelFormat::uyvy},
                                           FormatCase{"NV12", PixelFormat::nv12}, FormatCase{"I420", PixelFormat::i420},
                                           FormatCase{"BGRx", PixelFormat::bgrx}, FormatCase{"RGB", PixelFormat::rgb24},
                                           FormatCase{"MJPG", PixelFormat::jpeg}),
                         [](const auto& info) { return std::string(info.param.gst); });

struct ModeCase {
    const char* name;
    std::vector<testing::OfferedSize> offered;
    int width, height;
};

// Opened where a V4L2 camera offering the same would be, not where the node's first offer is.
TEST_F(Pipewire, ANodeIsOpenedAtTheModeTheRulePicks) {
    const ModeCase cases[] = {
        {"Modes-Smooth", {{640, 480, 30}, {1280, 720, 30}, {1920, 1080, 15}}, 1280, 720},
        {"Modes-Slow", {{640, 480, 10}, {1920, 1080, 15}, {1280, 720, 15}}, 1920, 1080},
    };
    for (const ModeCase& row : cases) {
        testing::ModeCamera node(row.name, row.offered);
        Frames frames;
        streamAFew(node, row.name, frames);
        if (HasFatalFailure()) return;
        std::lock_guard lock(frames.mutex);
        EXPECT_EQ(frames.latest->format, PixelFormat::yuyv) << row.name;
        EXPECT_EQ(frames.latest->width, row.width) << row.name;
        EXPECT_EQ(frames.latest->height, row.height) << row.name;
    }
}

// Frames are read as video range: a node that gives either is asked for it, one that gives only
// full range still opens.
TEST_F(Pipewire, VideoRangeIsAskedForFirst) {
    const struct {
        const char* name;
        testing::RangeOffer offer;
        std::uint32_t negotiated;
    } cases[] = {
        {"Range-Either", testing::RangeOffer::fullOrVideo, SPA_VIDEO_COLOR_RANGE_16_235},
        {"Range-Full", testing::RangeOffer::fullOnly, SPA_VIDEO_COLOR_RANGE_0_255},
    };
    for (const auto& row : cases) {
        testing::ModeCamera node(row.name, {{640, 480, 30}}, row.offer);
        Frames frames;
        streamAFew(node, row.name, frames);
        if (HasFatalFailure()) return;
        EXPECT_EQ(node.negotiatedRange(), row.negotiated) << row.name;
    }
}

// A source whose sizes and rates have no real bounds could never give its largest: it is asked
// at a common size and 30 frames a second, and streams.
TEST_F(Pipewire, ASourceOfferingOpenRangesStreamsAtACommonSize) {
    auto source = testSource("Ranges");
    ASSERT_TRUE(waitUntil([&] { return listed(cameraId("Ranges")).has_value(); }));
    Frames frames;
    auto opened = open(work, *platform, *listed(cameraId("Ranges")), frames);
    ASSERT_TRUE(opened) << "the session did not take the source";
    ASSERT_TRUE(waitUntil([&] { return frames.seen() >= 10; })) << frames.seen() << " frames";
    close(work, *opened);
    std::lock_guard lock(frames.mutex);
    EXPECT_EQ(frames.latest->format, PixelFormat::uyvy);
    EXPECT_EQ(frames.latest->width, 1920);
    EXPECT_EQ(frames.latest->height, 1080);
}

// Nodes name themselves as they please: one that is not text costs nobody a listing.
TEST_F(Pipewire, ANodeNamedInBadBytesIsListedBesideTheOthers) {
    testing::ModeCamera bad("Bad\xff\xfe\xc3(", {{640, 480, 30}});
    ASSERT_TRUE(bad.ok());
    auto good = camera("Good");
    ASSERT_TRUE(waitUntil([&] { return devices().size() == 2; })) << devices().size() << " listed";
    for (const DeviceInfo& device : devices()) {
        EXPECT_NO_THROW(nlohmann::json({device.id, device.name, device.model}).dump()) << device.id;
        // The id it is listed under opens it.
        Frames frames;
        auto opened = open(work, *platform, device, frames);
        ASSERT_TRUE(opened) << device.id;
        EXPECT_TRUE(waitUntil([&] { return frames.seen() >= 3; })) << device.id;
        close(work, *opened);
    }
}

// Whether `address` lies in memory shared through a memfd: a buffer of the node's, mapped.
bool inSharedMemory(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && at >= from && at < to)
            return line.find("memfd:") != std::string::npos;
    }
    return false;
}

// Keeps every frame, with what its bytes summed to when it came.
struct Keeper : FrameDelegate {
    void captureOutput(FramePtr frame) override {
        std::lock_guard lock(mutex);
        if (frame) kept.emplace_back(frame, sum(*frame));
    }
    static std::uint64_t sum(const Frame& frame) {
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < frame.stride * static_cast<std::size_t>(frame.height); ++i) total += frame.data.get()[i];
        return total;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return kept.size();
    }
    std::mutex mutex;
    std::vector<std::pair<FramePtr, std::uint64_t>> kept;
};

// A raw picture is the node's own buffer, lent while its frame lives: never written meanwhile,
// and back to the node once let go. Frames held for long leave the node enough buffers: those
// that come then are copies, and the stream goes on.
TEST_F(Pipewire, RawPicturesAreTheNodesBuffersLentUntilLetGo) {
    auto node = camera("Lender", "YUY2", "640x480");
    ASSERT_TRUE(waitUntil([&] { return listed(cameraId("Lender")).has_value(); }));
    Frames frames;
    auto opened = open(work, *platform, *listed(cameraId("Lender")), frames);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(waitUntil([&] { return frames.seen() >= 5; }));
    {
        std::lock_guard lock(frames.mutex);
        EXPECT_TRUE(inSharedMemory(frames.latest->data.get())) << "the node's buffer, not a copy";
    }
    close(work, *opened);

    Keeper keeper;
    // Another application streams the camera meanwhile, and lets go of every buffer at once.
    Frames other;
    auto otherOpened = open(work, *platform, *listed(cameraId("Lender")), other);
    ASSERT_TRUE(otherOpened);
    opened = open(work, *platform, *listed(cameraId("Lender")), keeper);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(waitUntil([&] { return keeper.count() >= 30; })) << keeper.count() << " frames while all are held";
    const int otherSaw = other.seen();
    EXPECT_TRUE(waitUntil([&] { return other.seen() >= otherSaw + 10; })) << "the other stream goes on";
    std::size_t lent = 0;
    {
        std::lock_guard lock(keeper.mutex);
        for (const auto& [frame, sum] : keeper.kept) {
            lent += inSharedMemory(frame->data.get());
            EXPECT_EQ(Keeper::sum(*frame), sum) << "a held picture was written again";
        }
    }
    EXPECT_GT(lent, 0u);
    EXPECT_LE(lent, 4u) << "buffers stay with the node for the camera to fill";
    {
        std::lock_guard lock(keeper.mutex);
        keeper.kept.clear();
    }
    // Let go of, they are lent again.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(keeper.mutex);
        return !keeper.kept.empty() && inSharedMemory(keeper.kept.back().first->data.get());
    }));

    // The camera goes while frames show its buffers: they stay readable, and unchanged.
    node.reset();
    ASSERT_TRUE(waitUntil([&] { return !listed(cameraId("Lender")); }));
    close(work, *opened);
    close(work, *otherOpened);
    std::lock_guard lock(keeper.mutex);
    for (const auto& [frame, sum] : keeper.kept) EXPECT_EQ(Keeper::sum(*frame), sum);
}

TEST_F(Pipewire, NodeGoneWhileOpenIsReportedWithItsId) {
    observe();
    auto node = camera("Vanishing");
    ASSERT_TRUE(waitUntil([&] { return listed(cameraId("Vanishing")).has_value(); }));
    Frames frames;
    auto opened = open(work, *platform, *listed(cameraId("Vanishing")), frames);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(waitUntil([&] { return frames.seen() >= 5; }));
    node.reset();
    ASSERT_TRUE(waitUntil([&] { return !departures().empty(); }));
    EXPECT_EQ(departures()[0], cameraId("Vanishing"));
    close(work, *opened);
}

// Ends the session's daemon: run alone, in a session of its own.
TEST_F(Pipewire, DaemonGoneIsEveryCameraUnplugged) {
    const char* daemon = std::getenv("DESKTOP_SESSION_DAEMON_PID");
    ASSERT_TRUE(daemon);
    observe();
    auto node = camera("Last");
    ASSERT_TRUE(waitUntil([&] { return listed(cameraId("Last")).has_value(); }));
    ASSERT_EQ(kill(static_cast<pid_t>(std::atoi(daemon)), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !departures().empty(); }));
    EXPECT_EQ(departures()[0], cameraId("Last"));
    EXPECT_TRUE(devices().empty());
}

bool daemonAnswers() { return std::system("pw-cli info 0 >/dev/null 2>&1") == 0; }
bool managerConnected() { return std::system("pw-cli ls Client 2>/dev/null | grep -qi wireplumber") == 0; }

// Ends the session's daemon, then starts it again as a desktop does: the platform finds the new
// one by itself and its camera arrives as a plug, and streams. A stream open on the old daemon
// ends with its camera. Run alone, in a session of its own.
TEST_F(Pipewire, DaemonBackBringsItsCamerasBack) {
    const char* daemon = std::getenv("DESKTOP_SESSION_DAEMON_PID");
    ASSERT_TRUE(daemon);
    observe();
    std::unique_ptr<ChildProcess> pipewire, wireplumber;
    auto node = camera("Return");
    ASSERT_TRUE(waitUntil([&] { return listed(cameraId("Return")).has_value(); }));
    Frames before;
    auto opened = open(work, *platform, *listed(cameraId("Return")), before);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(waitUntil([&] { return before.seen() >= 2; }));

    ASSERT_EQ(kill(static_cast<pid_t>(std::atoi(daemon)), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !departures().empty(); }));
    EXPECT_EQ(departures()[0], cameraId("Return"));
    close(work, *opened);
    node.reset();
    const int plugs = connected;

    // The session manager goes with its daemon; it links streams to cameras, so it comes back too.
    pipewire = testing::desktopDaemon("/usr/bin/pipewire");
    ASSERT_TRUE(waitUntil(daemonAnswers));
    wireplumber = testing::desktopDaemon("/usr/bin/wireplumber");
    ASSERT_TRUE(waitUntil(managerConnected));
    node = camera("Return");
    ASSERT_TRUE(waitUntil([&] { return listed(cameraId("Return")).has_value(); }));
    EXPECT_GT(connected, plugs);
    Frames after;
    opened = open(work, *platform, *listed(cameraId("Return")), after);
    ASSERT_TRUE(opened) << "the session did not take the camera";
    EXPECT_TRUE(waitUntil([&] { return after.seen() >= 30; })) << after.seen() << " frames";
    close(work, *opened);
    node.reset();
}

TEST_F(Pipewire, OpeningAGoneCameraFails) {
    auto node = camera("Brief");
    ASSERT_TRUE(waitUntil([&] { return listed(cameraId("Brief")).has_value(); }));
    const DeviceInfo device = *listed(cameraId("Brief"));
    node.reset();
    ASSERT_TRUE(waitUntil([&] { return !listed(cameraId("Brief")); }));
    Frames frames;
    EXPECT_FALSE(open(work, *platform, device, frames));
}

}  // namespace
}  // namespace pavisto::platform::pipewire
