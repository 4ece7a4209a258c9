// The camera portal in a private session with a scripted access dialog: run inside
// `scripts/desktop-session --portal --camera Portal-Cam`. Each test starts with nobody asked; the
// program here is outside any sandbox, which the store keeps under the application name "".

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/post.hpp>

#include "camera_node.h"
#include "platform/device.h"
#include "platform/pipewire/camera_portal.h"
#include "platform/pipewire/pipewire_platform.h"
#include "platform/pipewire/portal_platform.h"
#include "platform/pipewire/portal_start.h"
#include "platform/video_output.h"
#include "scripted_portal.h"
#include "support/wait_until.h"
#include "support/work_thread.h"

namespace pavisto::platform::pipewire {
namespace {

using testing::answerNext;
using testing::dialogsShown;
using testing::forgetAnswers;
using testing::patience;
using testing::waitUntil;
using testing::WorkThread;
using Access = CameraPortal::Access;

// The product allows 2 s; a loaded test machine may need longer to start the portal.
constexpr std::chrono::milliseconds startLimit{10000};
const std::string portalCamera = "test-camera.Portal-Cam";

// What a callback of the portal's hands over, or nothing when it did not come in `limit`.
template <class T>
class Answer {
public:
    std::function<void(T)> callback() {
        return [promise = promise_](T value) { promise->set_value(std::move(value)); };
    }
    std::optional<T> await(std::chrono::milliseconds limit = patience) {
        if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return future_.get();
    }

private:
    std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
    std::future<T> future_ = promise_->get_future();
};

struct Counter : FrameDelegate {
    void captureOutput(FramePtr frame) override {
        if (frame) ++count;
    }
    std::atomic<int> count = 0;
};

// Holds the work queue until released: whatever is posted meanwhile runs after, in order.
class HeldQueue {
public:
    explicit HeldQueue(WorkThread& work) {
        boost::asio::post(work.io, [released = released_] { waitUntil([&] { return released->load(); }); });
    }
    ~HeldQueue() { release(); }
    void release() { *released_ = true; }

private:
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

// Ends the portal's process; the bus starts it again for the next call.
void killPortal() {
    const int pid = testing::portalPid();
    ASSERT_GT(pid, 0) << "no portal on the bus";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
}

class Portal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::inScriptedPortal()) GTEST_SKIP() << "run inside scripts/desktop-session --portal";
        forgetAnswers();
        portal = CameraPortal::open(startLimit);
        ASSERT_TRUE(portal) << "no camera portal on the session bus";
    }

    std::optional<int> stored() {
        Answer<std::optional<int>> answer;
        portal->lookUpStore("", patience, answer.callback());
        return answer.await().value_or(std::nullopt);
    }

    // The dialog's answer, or nothing when none came in `limit`.
    std::optional<Access> ask(std::chrono::milliseconds limit = patience) {
        Answer<Access> answer;
        portal->requestAccess(answer.callback());
        return answer.await(limit);
    }

    int remote() {
        Answer<int> answer;
        portal->openRemote(patience, answer.callback());
        return answer.await().value_or(-1);
    }

    std::unique_ptr<CameraPortal> portal;
};

TEST_F(Portal, NobodyAskedIsUndetermined) {
    EXPECT_EQ(stored(), notDetermined);
    Answer<bool> present;
    portal->cameraPresent(patience, present.callback());
    EXPECT_EQ(present.await(), true);
}

// What the dialog says is what the store then holds, and a second request is answered from the
// store at once, without a dialog. This portal (xdg-desktop-portal 1.16) takes a dialog that fails
// its call, or whose service goes while it is open, for a refusal, and stores it as one.
TEST_F(Portal, EachAnswerIsStoredAndOnlyAYesOpensTheRemote) {
    struct Case {
        const char* answer;
        Access access;
        int status;
    };
    const Case cases[] = {
        {"grant", Access::granted, authorized},
        {"deny", Access::refused, denied},
        {"fail", Access::refused, denied},
        {"exit", Access::refused, denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        forgetAnswers();
        answerNext(c.answer);
        const std::size_t asked = dialogsShown();
        EXPECT_EQ(ask(), c.access);
        EXPECT_EQ(dialogsShown(), asked + 1);
        EXPECT_EQ(stored(), c.status);
        EXPECT_EQ(ask(), c.access);
        EXPECT_EQ(dialogsShown(), asked + 1);

        const int fd = remote();
        EXPECT_EQ(fd >= 0, c.access == Access::granted);
        if (fd >= 0) ::close(fd);
    }
}

TEST_F(Portal, AGrantOpensARemoteWithTheCameraThatStreams) {
    answerNext("grant");
    EXPECT_EQ(ask(), Access::granted);
    EXPECT_EQ(stored(), authorized);

    const int fd = remote();
    ASSERT_GE(fd, 0);
    WorkThread work;
    auto platform = openPlatform(work.io.get_executor(), fd);
    ASSERT_TRUE(platform);
    // The session manager opens the camera to this remote a moment after it connected, from the
    // permission store: the node arrives then, as a plugged camera would.
    std::vector<DeviceInfo> devices;
    ASSERT_TRUE(waitUntil([&] {
        devices = work.run([&] { return platform->devices(); });
        return !devices.empty();
    }));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, portalCamera);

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

TEST_F(Portal, AnUnansweredDialogLeavesItUndetermined) {
    answerNext("none");
    EXPECT_EQ(ask(std::chrono::milliseconds(1500)), std::nullopt);
    EXPECT_EQ(stored(), notDetermined);
}

// libportal would wait for the dead portal's answer for ever; the request fails instead, and the
// store holds nothing: nobody said no.
TEST_F(Portal, APortalGoneWhileARequestWaitsIsAFailureNotARefusal) {
    answerNext("none");
    const std::size_t asked = dialogsShown();
    Answer<Access> answer;
    portal->requestAccess(answer.callback());
    ASSERT_TRUE(waitUntil([&] { return dialogsShown() > asked; }));
    killPortal();
    EXPECT_EQ(answer.await(std::chrono::seconds(5)), Access::failed);
    EXPECT_EQ(stored(), notDetermined);
}

// The platform a sandboxed program runs on.
class PortalsPlatform : public Portal {
protected:
    void SetUp() override {
        Portal::SetUp();
        portal.reset();
    }
    void TearDown() override {
        if (platform) work.run([&] { platform.reset(); });
    }

    void start() {
        announced = 0;
        listedWhenAnnounced = 0;
        platform = std::make_unique<PortalPlatform>(work.io.get_executor(), startPortal("", startLimit));
        platform->observeDevices(
            [this] {
                // On work, as each announcement reaches the app: what a list made now holds.
                ++announced;
                listedWhenAnnounced = platform->devices().size();
            },
            [](std::optional<std::string>) {});
    }

    // A request as the app makes it, on work; its completion's answer, or -1 until it comes.
    std::shared_ptr<std::atomic<int>> request() {
        auto result = std::make_shared<std::atomic<int>>(-1);
        work.run([&] { platform->requestAccess([result](bool granted) { *result = granted ? 1 : 0; }); });
        return result;
    }

    std::vector<DeviceInfo> devices() {
        return work.run([&] { return platform->devices(); });
    }

    WorkThread work;
    std::unique_ptr<PortalPlatform> platform;
    std::atomic<int> announced = 0;
    std::atomic<std::size_t> listedWhenAnnounced = 0;
};

// The store's word before and after the dialog, and the granted camera listed (and announced) by
// the time the answer comes, nothing otherwise. Two requests while the dialog is open: the person is
// asked once, both hear the answer.
TEST_F(PortalsPlatform, ListsTheCameraOnceGranted) {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        forgetAnswers();
        start();
        EXPECT_EQ(platform->authorizationStatus(), notDetermined);
        EXPECT_TRUE(devices().empty());

        answerNext(c.answer);
        const std::size_t asked = dialogsShown();
        auto result = request();
        auto second = request();
        const bool answered = waitUntil([&] { return *result >= 0 && *second >= 0; },
                                        c.decision ? patience : std::chrono::milliseconds(1500));
        EXPECT_EQ(answered ? std::optional<bool>(*result == 1) : std::nullopt, c.decision);
        EXPECT_EQ(*second, *result);
        EXPECT_EQ(dialogsShown(), asked + 1);
        EXPECT_EQ(platform->authorizationStatus(), c.status);

        // The answer comes after the remote's cameras reached the work queue.
        const std::vector<DeviceInfo> listed = devices();
        if (c.decision == true) {
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].id, portalCamera);
            EXPECT_GT(announced, 0);
            EXPECT_TRUE(work.run([&] { return platform->makeInput(listed[0]).input != nullptr; }));
        } else {
            EXPECT_TRUE(listed.empty());
            EXPECT_EQ(announced, 0);
            DeviceInfo camera{portalCamera, "Portal-Cam", ""};
            EXPECT_FALSE(work.run([&] { return platform->makeInput(camera).input != nullptr; }));
        }
        work.run([&] { platform.reset(); });
    }
}

// While the grant's remote opens, the status stays undetermined, so that a request made then waits
// with the others instead of meeting a granted status with no camera yet; it is answered with them,
// once the camera is listed.
TEST_F(PortalsPlatform, IsGrantedOnlyOnceTheGrantedCamerasAreAttached) {
    start();
    answerNext("grant");
    const std::size_t asked = dialogsShown();
    auto first = request();
    std::shared_ptr<std::atomic<int>> second;
    auto listedAtSecond = std::make_shared<std::atomic<std::size_t>>(0);
    bool grantedWithoutCamera = false;
    ASSERT_TRUE(waitUntil([&] {
        const auto [status, listed] =
            work.run([&] { return std::pair(platform->authorizationStatus(), platform->devices().size()); });
        grantedWithoutCamera |= status == authorized && listed == 0;
        // Right after the dialog said yes: the remote is being opened.
        if (!second && dialogsShown() > asked && status == notDetermined) {
            second = std::make_shared<std::atomic<int>>(-1);
            work.run([&] {
                platform->requestAccess([this, second, listedAtSecond](bool granted) {
                    *listedAtSecond = platform->devices().size();
                    *second = granted ? 1 : 0;
                });
            });
        }
        return *first >= 0 && (!second || *second >= 0);
    }));
    EXPECT_FALSE(grantedWithoutCamera);
    EXPECT_EQ(*first, 1);
    ASSERT_TRUE(second) << "the grant came before a second request could be made";
    EXPECT_EQ(*second, 1);
    EXPECT_EQ(*listedAtSecond, 1u);
    EXPECT_EQ(dialogsShown(), asked + 1);
}

// Run in a session with no camera (pipewire_portal_late_camera): the grant's remote is attached
// empty once no camera came in the 3 s it waits for one, and a camera plugged right then, its
// arrival queued behind the attaching, is announced.
TEST_F(PortalsPlatform, AnnouncesACameraArrivingRightAfterTheGrantIsAttached) {
    start();
    ASSERT_TRUE(devices().empty());
    answerNext("grant");
    const std::size_t asked = dialogsShown();
    auto result = request();
    ASSERT_TRUE(waitUntil([&] { return dialogsShown() > asked; }));
    // The answer reaches the work queue, the remote is opened and waits for cameras.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    HeldQueue held(work);
    // None comes: the attaching is queued behind the hold, then the new camera's arrival.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    auto node = testing::cameraNode("Late");
    ASSERT_TRUE(waitUntil([] {
        return std::system("timeout 2 pw-cli ls Node 2>/dev/null | grep -qF 'node.description = \"Late\"'") == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    held.release();
    EXPECT_TRUE(waitUntil([&] { return *result >= 0; }));
    EXPECT_EQ(*result, 1);
    EXPECT_TRUE(waitUntil([&] { return listedWhenAnnounced == 1; })) << announced << " announced";
}

// Access granted in an earlier run: the remote is opened at start, and a camera that reaches it
// after the app's first list but before the app installed its hot-plug handlers is announced once
// they are in place.
TEST_F(PortalsPlatform, AnEarlierGrantAnnouncesCamerasThatCameBeforeTheHandlers) {
    ASSERT_EQ(testing::storeAnswer("", "yes"), 0);
    HeldQueue held(work);
    platform = std::make_unique<PortalPlatform>(work.io.get_executor(), startPortal("", startLimit));
    EXPECT_EQ(platform->authorizationStatus(), authorized);
    // The first list, as the app makes it once the platform is there.
    auto firstList = std::make_shared<std::atomic<int>>(-1);
    boost::asio::post(work.io, [this, firstList] { *firstList = static_cast<int>(platform->devices().size()); });
    // A camera plugged now: its arrival waits behind the hold, after the first list.
    auto node = testing::cameraNode("Later");
    ASSERT_TRUE(waitUntil([] {
        return std::system("timeout 2 pw-cli ls Node 2>/dev/null | grep -qF 'node.description = \"Later\"'") == 0;
    }));
    // The session manager lets it into the remote a moment after.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    platform->observeDevices([this] { ++announced; }, [](std::optional<std::string>) {});
    held.release();
    EXPECT_TRUE(waitUntil([&] { return announced > 0; }));
    EXPECT_EQ(*firstList, 1);
    EXPECT_EQ(devices().size(), 2u);
}

// A request that fails (here the portal dies while its dialog is open) refuses every request
// waiting for it without deciding anything; the next request asks again.
TEST_F(PortalsPlatform, AFailedRequestDecidesNothingAndTheNextAsksAgain) {
    start();
    answerNext("none");
    const std::size_t asked = dialogsShown();
    auto first = request();
    auto second = request();
    ASSERT_TRUE(waitUntil([&] { return dialogsShown() > asked; }));
    killPortal();
    EXPECT_TRUE(waitUntil([&] { return *first >= 0 && *second >= 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(*first, 0);
    EXPECT_EQ(*second, 0);
    EXPECT_EQ(platform->authorizationStatus(), notDetermined);

    // The bus starts the portal again for the next request, which shows the dialog again.
    answerNext("grant");
    auto again = request();
    EXPECT_TRUE(waitUntil([&] { return *again >= 0; }));
    EXPECT_EQ(*again, 1);
    EXPECT_EQ(dialogsShown(), asked + 2);
    EXPECT_EQ(platform->authorizationStatus(), authorized);
}

}  // namespace
}  // namespace pavisto::platform::pipewire
