// The camera portal in a private session with a scripted access dialog: run inside
// `scripts/pipewire-session --portal --camera Portal-Cam`. Each test starts with nobody asked.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/device.h"
#include "platform/pipewire/camera_portal.h"
#include "platform/pipewire/pipewire_platform.h"
#include "platform/pipewire/portal_platform.h"
#include "platform/video_output.h"
#include "support/wait_until.h"
#include "support/work_thread.h"

namespace pavisto::platform::pipewire {
namespace {

using testing::waitUntil;
using testing::WorkThread;

struct Counter : FrameDelegate {
    void captureOutput(FramePtr frame) override {
        if (frame) ++count;
    }
    std::atomic<int> count = 0;
};

class Portal : public ::testing::Test {
protected:
    void SetUp() override {
        const char* answer = std::getenv("PIPEWIRE_SESSION_ANSWER");
        if (!answer || !std::getenv("XDG_DESKTOP_PORTAL_DIR"))
            GTEST_SKIP() << "run inside scripts/pipewire-session --portal";
        answerFile = answer;
        forget();
        portal = CameraPortal::open();
        ASSERT_TRUE(portal) << "no camera portal on the session bus";
    }

    // What an earlier test stored goes, so that nobody was asked.
    static void forget() {
        ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.impl.portal.PermissionStore "
                              "/org/freedesktop/impl/portal/PermissionStore "
                              "org.freedesktop.impl.portal.PermissionStore.Delete string:devices string:camera "
                              ">/dev/null 2>&1 || true"),
                  0);
    }

    void answer(const std::string& word) { std::ofstream(answerFile) << word << "\n"; }

    // How many times the dialog was shown in this session.
    static std::size_t dialogs() {
        std::ifstream log(std::getenv("PIPEWIRE_SESSION_DIALOG_LOG"));
        std::size_t lines = 0;
        for (std::string line; std::getline(log, line);) ++lines;
        return lines;
    }

    // The dialog's answer, or nothing when none came in `limit`.
    std::optional<bool> ask(std::chrono::milliseconds limit = testing::patience) {
        auto result = std::make_shared<std::atomic<int>>(-1);
        portal->requestAccess([result](bool granted) { *result = granted ? 1 : 0; });
        if (!waitUntil([&] { return *result >= 0; }, limit)) return std::nullopt;
        return *result == 1;
    }

    std::string answerFile;
    std::unique_ptr<CameraPortal> portal;
};

TEST_F(Portal, NobodyAskedIsUndetermined) {
    EXPECT_EQ(portal->authorizationStatus(), notDetermined);
    EXPECT_TRUE(portal->cameraPresent());
}

TEST_F(Portal, AGrantIsStoredAndOpensARemoteWithTheCamera) {
    answer("grant");
    EXPECT_EQ(ask(), std::optional<bool>(true));
    EXPECT_EQ(portal->authorizationStatus(), authorized);

    const int remote = portal->openPipeWireRemote();
    ASSERT_GE(remote, 0);
    WorkThread work;
    auto platform = openPipewirePlatform(work.io.get_executor(), remote);
    ASSERT_TRUE(platform);
    // The session manager opens the camera to this remote a moment after it connected, from the
    // permission store: the node arrives then, as a plugged camera would.
    std::vector<DeviceInfo> devices;
    ASSERT_TRUE(waitUntil([&] {
        devices = work.run([&] { return platform->devices(); });
        return !devices.empty();
    }));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "test-camera.Portal-Cam");

    // And it streams through the portal's remote.
    Counter frames;
    auto output = std::make_shared<VideoOutput>();
    auto session = work.run([&] {
        auto opened = platform->makeSession();
        InputResult input = platform->makeInput(devices[0]);
        if (!input.input || !opened->canAddInput(*input.input)) return std::unique_ptr<CaptureSession>();
        opened->addInput(std::move(input.input));
        output->setSampleBufferDelegate(&frames, work.io.get_executor());
        opened->addOutput(output);
        opened->startRunning();
        return opened;
    });
    ASSERT_TRUE(session);
    EXPECT_TRUE(waitUntil([&] { return frames.count >= 10; }));
    work.run([&] {
        session->stopRunning();
        session.reset();
        platform.reset();
    });
}

TEST_F(Portal, ARefusalIsStoredAndOpensNothing) {
    answer("deny");
    EXPECT_EQ(ask(), std::optional<bool>(false));
    EXPECT_EQ(portal->authorizationStatus(), denied);
    const int remote = portal->openPipeWireRemote();
    EXPECT_LT(remote, 0);
    if (remote >= 0) close(remote);
}

TEST_F(Portal, AnUnansweredDialogLeavesItUndetermined) {
    answer("none");
    EXPECT_EQ(ask(std::chrono::milliseconds(1500)), std::nullopt);
    EXPECT_EQ(portal->authorizationStatus(), notDetermined);
}

// The platform a sandboxed program runs on: the store's word before and after the dialog, and the
// granted camera listed (and announced) at once when the answer comes, nothing otherwise. An
// unanswered dialog comes last: its request stays open until the session ends.
TEST_F(Portal, ThePortalsPlatformListsTheCameraOnceGranted) {
    struct Case {
        const char* answer;
        std::optional<bool> decision;
        int status;
    };
    const Case cases[] = {
        {"grant", true, authorized},
        {"deny", false, denied},
        {"none", std::nullopt, notDetermined},
    };
    WorkThread work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        forget();
        auto platform = std::make_unique<PortalPlatform>(work.io.get_executor(), CameraPortal::open());
        EXPECT_EQ(platform->authorizationStatus(), notDetermined);
        auto announced = std::make_shared<std::atomic<int>>(0);
        platform->observeDevices([announced] { ++*announced; }, [](std::optional<std::string>) {});
        EXPECT_TRUE(work.run([&] { return platform->devices(); }).empty());

        answer(c.answer);
        const std::size_t asked = dialogs();
        // Two requests while the dialog is open: the person is asked once, both hear the answer.
        auto result = std::make_shared<std::atomic<int>>(-1);
        auto second = std::make_shared<std::atomic<int>>(-1);
        work.run([&] {
            platform->requestAccess([result](bool granted) { *result = granted ? 1 : 0; });
            platform->requestAccess([second](bool granted) { *second = granted ? 1 : 0; });
        });
        const bool answered = waitUntil([&] { return *result >= 0 && *second >= 0; },
                                        c.decision ? testing::patience : std::chrono::milliseconds(1500));
        EXPECT_EQ(answered ? std::optional<bool>(*result == 1) : std::nullopt, c.decision);
        EXPECT_EQ(*second, *result);
        EXPECT_EQ(dialogs(), asked + 1);
        EXPECT_EQ(platform->authorizationStatus(), c.status);

        // The answer comes after the remote's cameras reached the work queue.
        const std::vector<DeviceInfo> devices = work.run([&] { return platform->devices(); });
        if (c.decision == true) {
            ASSERT_EQ(devices.size(), 1u);
            EXPECT_EQ(devices[0].id, "test-camera.Portal-Cam");
            EXPECT_TRUE(waitUntil([&] { return *announced > 0; }));
            EXPECT_TRUE(work.run([&] { return platform->makeInput(devices[0]).input != nullptr; }));
        } else {
            EXPECT_TRUE(devices.empty());
            EXPECT_EQ(*announced, 0);
            DeviceInfo camera{"test-camera.Portal-Cam", "Portal-Cam", ""};
            EXPECT_FALSE(work.run([&] { return platform->makeInput(camera).input != nullptr; }));
        }
        work.run([&] { platform.reset(); });
    }
}

}  // namespace
}  // namespace pavisto::platform::pipewire
