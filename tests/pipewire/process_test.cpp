// tavimo-pavisto-pipewire, and tavimo-pavisto's choice of backend, in a private PipeWire session,
// started as their parent starts them: run inside scripts/desktop-session; each test makes its own
// camera nodes.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "camera_node.h"
#include "scripted_portal.h"
#include "desktop_daemon.h"
#include "support/child_process.h"
#include "support/helper_process.h"
#include "support/wait_until.h"

namespace pavisto::testing {
namespace {

std::unique_ptr<ChildProcess> camera(const std::string& name, const std::string& format = "YUY2",
                                     const std::string& size = "1280x720") {
    return cameraNode(name, format, size);
}

bool lists(const nlohmann::json& event, const std::string& id) {
    for (const auto& device : event["devices"])
        if (device["id"] == id) return true;
    return false;
}

// Reads events until a devices event that does (or does not) list `id`.
bool awaitList(HelperProcess& helper, const std::string& id, bool present) {
    for (int i = 0; i < 20; ++i) {
        const auto event = helper.waitFor("devices", std::chrono::seconds(10));
        if (!event) return false;
        if (lists(*event, id) == present) return true;
    }
    return false;
}

class Process : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DESKTOP_SESSION_ANSWER")) GTEST_SKIP() << "run inside scripts/desktop-session";
    }
};

TEST_F(Process, ACameraIsListedAndStreamsAndSnapshots) {
    auto node = camera("Desk");
    HelperProcess helper(HelperProcess::Options::ofProgram("tavimo-pavisto-pipewire"));
    ASSERT_TRUE(helper.readyForHotplug()) << helper.errorText();
    // The camera may have come before or after the helper's first list.
    helper.writeInput("list\n");
    ASSERT_TRUE(awaitList(helper, "test-camera.Desk", true));

    auto stream = helper.openStream("test-camera.Desk");
    ASSERT_TRUE(stream);
    const auto live = helper.waitFor("state", std::chrono::seconds(10));
    ASSERT_TRUE(live);
    const auto snapshot = helper.fetch("snapshot.png", "test-camera.Desk");
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->starts_with("HTTP/1.1 200")) << snapshot->substr(0, 40);
    EXPECT_NE(snapshot->find("\x89PNG"), std::string::npos);
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
}

TEST_F(Process, ACameraGoneWhileStreamedStopsBeforeTheList) {
    HelperProcess helper(HelperProcess::Options::ofProgram("tavimo-pavisto-pipewire"));
    ASSERT_TRUE(helper.readyForHotplug()) << helper.errorText();
    auto node = camera("Plugged", "MJPG");
    ASSERT_TRUE(awaitList(helper, "test-camera.Plugged", true));
    auto stream = helper.openStream("test-camera.Plugged");
    ASSERT_TRUE(stream);

    node.reset();
    std::vector<nlohmann::json> before;
    const auto list = helper.waitFor("devices", std::chrono::seconds(10), &before);
    ASSERT_TRUE(list);
    EXPECT_FALSE(lists(*list, "test-camera.Plugged"));
    bool stopped = false;
    for (const auto& event : before)
        stopped |= event["event"] == "state" && event["id"] == "test-camera.Plugged" && event["state"] == "stopped";
    EXPECT_TRUE(stopped) << "no stopped state before the list";
}

// A helper that streamed a camera and ended leaves it as it found it: each helper after it streams
// it too (a provider that went silent after a consumer left did so at random, so several).
TEST_F(Process, ACameraStreamedByOneHelperStreamsForTheNext) {
    auto node = camera("Again");
    const std::string id = "test-camera.Again";
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        HelperProcess helper(HelperProcess::Options::ofProgram("tavimo-pavisto-pipewire"));
        ASSERT_TRUE(helper.readyForHotplug()) << helper.errorText();
        helper.writeInput("list\n");
        ASSERT_TRUE(awaitList(helper, id, true));
        auto stream = helper.openStream(id);
        ASSERT_TRUE(stream);
        EXPECT_TRUE(stream->readParts(10)) << stream->stream.error();
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
    }
}

// Two helpers share a camera as two applications share a webcam: both stream it at once, and
// neither is starved (a second of the camera's frames each, then half a second more, while both
// watch). Small pictures, so that two encoders keep up on a busy machine.
TEST_F(Process, TwoHelpersStreamOneCameraAtOnce) {
    auto node = camera("Shared", "YUY2", "640x480");
    const std::string id = "test-camera.Shared";
    std::vector<std::unique_ptr<HelperProcess>> helpers;
    std::vector<std::unique_ptr<Peer>> streams;
    for (int i = 0; i < 2; ++i) {
        helpers.push_back(std::make_unique<HelperProcess>(HelperProcess::Options::ofProgram("tavimo-pavisto-pipewire")));
        HelperProcess& helper = *helpers.back();
        ASSERT_TRUE(helper.readyForHotplug()) << helper.errorText();
        helper.writeInput("list\n");
        ASSERT_TRUE(awaitList(helper, id, true));
        streams.push_back(helper.openStream(id));
        ASSERT_TRUE(streams.back());
    }
    // Both are open now; each reads while the other's stream stays open.
    for (auto& stream : streams)
        EXPECT_TRUE(stream->readParts(30, patience)) << stream->stream.parts() << " parts " << stream->stream.error();
    for (auto& stream : streams)
        EXPECT_TRUE(stream->readParts(stream->stream.parts() + 15, patience))
            << stream->stream.parts() << " parts " << stream->stream.error();
    for (auto& helper : helpers) {
        helper->closeInput();
        EXPECT_EQ(helper->waitExit(std::chrono::seconds(5)), 0);
    }
}

bool holds(const char* command) { return std::system(command) == 0; }

// The session's daemon killed and started again, with its session manager, as a desktop restarts
// them: the helper unplugs the camera, finds the new daemon by itself, lists the camera again and
// streams it. Ends the session's daemon: run alone, in a session of its own.
TEST_F(Process, DaemonBackBringsTheCameraBack) {
    const char* daemon = std::getenv("DESKTOP_SESSION_DAEMON_PID");
    ASSERT_TRUE(daemon);
    std::unique_ptr<ChildProcess> pipewire, wireplumber;
    auto node = camera("Return");
    const std::string id = "test-camera.Return";
    HelperProcess helper(HelperProcess::Options::ofProgram("tavimo-pavisto-pipewire"));
    ASSERT_TRUE(helper.readyForHotplug()) << helper.errorText();
    helper.writeInput("list\n");
    ASSERT_TRUE(awaitList(helper, id, true));
    auto before = helper.openStream(id);
    ASSERT_TRUE(before);

    ASSERT_EQ(kill(static_cast<pid_t>(std::atoi(daemon)), SIGKILL), 0);
    ASSERT_TRUE(awaitList(helper, id, false));
    node.reset();
    pipewire = desktopDaemon("/usr/bin/pipewire");
    ASSERT_TRUE(waitUntil([] { return holds("timeout 2 pw-cli info 0 >/dev/null 2>&1"); }));
    wireplumber = desktopDaemon("/usr/bin/wireplumber");
    ASSERT_TRUE(waitUntil([] { return holds("timeout 2 pw-cli ls Client 2>/dev/null | grep -qi wireplumber"); }));
    node = camera("Return");
    ASSERT_TRUE(awaitList(helper, id, true));
    auto after = helper.openStream(id);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->readParts(10)) << after->stream.error();
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0) << helper.errorText();
}

// tavimo-pavisto picks PipeWire only where it reaches a daemon whose registry shows a camera node,
// says which on standard error, and lists the cameras of the backend it picked.
TEST_F(Process, TheProductRunsOnPipewireOnlyWhereTheDaemonShowsACamera) {
    struct Case {
        const char* what;
        bool camera;
        std::vector<std::pair<std::string, std::string>> environment;
        const char* diagnostic;
    };
    const Case cases[] = {
        // libpipewire connects to the socket PIPEWIRE_REMOTE names: nobody listens on this one.
        {"no daemon", true, {{"PIPEWIRE_REMOTE", "pavisto-no-daemon"}}, "[pavisto] cameras through V4L2\n"},
        {"a daemon without cameras", false, {}, "[pavisto] cameras through V4L2\n"},
        {"a daemon with a camera", true, {}, "[pavisto] cameras through PipeWire\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ChildProcess> node;
        if (c.camera) {
            node = camera("Chosen");
            // The choice is made at start: the camera must be in the registry by then.
            HelperProcess gate(HelperProcess::Options::ofProgram("tavimo-pavisto-pipewire"));
            ASSERT_TRUE(gate.readyForHotplug()) << gate.errorText();
            gate.writeInput("list\n");
            ASSERT_TRUE(awaitList(gate, "test-camera.Chosen", true));
        }
        auto options = HelperProcess::Options::ofProgram("tavimo-pavisto");
        options.environment = c.environment;
        HelperProcess helper(std::move(options));
        const auto start = helper.readStart(std::chrono::seconds(10));
        ASSERT_TRUE(start.complete()) << helper.errorText();
        // The platform is made, and the line written, before the helper is ready.
        EXPECT_EQ(helper.errorText(), c.diagnostic);
        const bool onPipewire = std::string(c.diagnostic).find("PipeWire") != std::string::npos;
        EXPECT_EQ(lists(start.devices, "test-camera.Chosen"), onPipewire) << start.devices.dump();
        if (onPipewire) {
            EXPECT_EQ(start.permission["status"], "granted");
        }
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
    }
}

// tavimo-pavisto run as a Flatpak application named org.tavimo.Sandboxed (tests/pipewire/sandboxed),
// its session bus as flatpak gives it: the session's own ("session", for an application allowed
// the whole bus) or xdg-dbus-proxy's filter of it ("proxy", for every other), or one with no portal
// ("none").
HelperProcess::Options sandboxed(const std::string& bus, std::vector<std::pair<std::string, std::string>> more = {}) {
    auto options = HelperProcess::Options::ofProgram(PAVISTO_TESTS "/sandboxed");
    options.environment = {{"SANDBOXED_PROGRAM", binaryDir() + "/tavimo-pavisto"}, {"SANDBOXED_BUS", bus}};
    options.environment.insert(options.environment.end(), more.begin(), more.end());
    return options;
}

const char* const portalBuses[] = {"session", "proxy"};
const std::string portalCamera = "test-camera.Portal-Cam";
const std::string byThePortal = "[pavisto] cameras through PipeWire, by the camera portal\n";

class Sandbox : public Process {
protected:
    void SetUp() override {
        Process::SetUp();
        if (!inScriptedPortal()) GTEST_SKIP() << "run inside scripts/desktop-session --portal";
    }
};

// Cameras only through the portal: none listed before the person answers the dialog a request
// brings up; on a grant the camera is announced and the request answered with it, a refusal is
// 403, and while nobody answers the request waits. A later request hears the same answer without
// a dialog. This portal takes a dialog that fails its call for a refusal, and stores it as one.
TEST_F(Sandbox, InASandboxTheProductAsksThePortal) {
    struct Case {
        const char* answer;
        const char* permission;  // the status announced after the answer; null: none comes
        const char* reply;
    };
    const Case cases[] = {
        {"grant", "granted", "HTTP/1.1 200"},
        {"deny", "denied", "HTTP/1.1 403"},
        {"fail", "denied", "HTTP/1.1 403"},
        {"none", nullptr, nullptr},
    };
    for (const char* bus : portalBuses) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(bus) + " bus, " + c.answer);
            forgetAnswers();
            answerNext(c.answer);
            const std::size_t asked = dialogsShown();

            HelperProcess helper(sandboxed(bus));
            const auto start = helper.readStart(std::chrono::seconds(10));
            ASSERT_TRUE(start.complete()) << helper.errorText();
            EXPECT_EQ(helper.errorText(), byThePortal);
            EXPECT_EQ(start.permission["status"], "undetermined");
            EXPECT_EQ(start.devices["devices"], nlohmann::json::array());

            auto peer = helper.open("snapshot.png", portalCamera);
            std::vector<nlohmann::json> before;
            const auto permission =
                helper.waitFor("permission", std::chrono::milliseconds(c.permission ? 10000 : 1500), &before);
            EXPECT_EQ(dialogsShown(), asked + 1);
            if (!c.permission) {
                EXPECT_FALSE(permission);
                EXPECT_TRUE(peer->silentFor(std::chrono::milliseconds(100)));
            } else {
                ASSERT_TRUE(permission);
                EXPECT_EQ((*permission)["status"], c.permission);
                const auto answer = peer->readToEnd();
                ASSERT_TRUE(answer);
                EXPECT_TRUE(answer->starts_with(c.reply)) << answer->substr(0, 40);
                // The granted camera is announced before the permission that let the request
                // through, so the parent knows it by the time it hears the answer.
                bool listed = false;
                for (const auto& event : before) listed |= event["event"] == "devices" && lists(event, portalCamera);
                EXPECT_EQ(listed, c.permission == std::string("granted"));

                const auto again = helper.fetch("snapshot.png", portalCamera);
                ASSERT_TRUE(again);
                EXPECT_TRUE(again->starts_with(c.reply)) << again->substr(0, 40);
                EXPECT_EQ(dialogsShown(), asked + 1);
            }
            helper.closeInput();
            EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
        }
    }
}

// A request made while the granted remote is being opened, and one made right after the grant's
// permission event, are answered with the camera, never 404 for a camera not attached yet.
TEST_F(Sandbox, InASandboxRequestsAroundAGrantAreAnsweredWithTheCamera) {
    for (const char* bus : portalBuses) {
        SCOPED_TRACE(std::string(bus) + " bus");
        forgetAnswers();
        answerNext("grant");
        const std::size_t asked = dialogsShown();
        HelperProcess helper(sandboxed(bus));
        ASSERT_TRUE(helper.readStart(std::chrono::seconds(10)).complete()) << helper.errorText();

        std::vector<std::unique_ptr<Peer>> peers;
        peers.push_back(helper.open("snapshot.png", portalCamera));
        // The dialog said yes: the portal's answer and the remote are on their way.
        ASSERT_TRUE(waitUntil([&] { return dialogsShown() > asked; }));
        peers.push_back(helper.open("snapshot.png", portalCamera));
        const auto permission = helper.waitFor("permission", std::chrono::seconds(10));
        ASSERT_TRUE(permission);
        EXPECT_EQ((*permission)["status"], "granted");
        peers.push_back(helper.open("snapshot.png", portalCamera));
        for (auto& peer : peers) {
            const auto answer = peer->readToEnd();
            ASSERT_TRUE(answer);
            EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << answer->substr(0, 60);
        }
        EXPECT_EQ(dialogsShown(), asked + 1);
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
    }
}

// An answer stored in an earlier run, under the sandbox's application name, holds without a
// dialog: a grant lists the camera as the portal's remote brings it at start, a refusal lists
// nothing and answers 403. Behind the proxy the store is hidden, so a refusal shows only when a
// request is refused at once.
TEST_F(Sandbox, InASandboxAnEarlierAnswerHolds) {
    struct Case {
        const char* bus;
        const char* stored;
        const char* atStart;
        const char* reply;
    };
    const Case cases[] = {
        {"session", "yes", "granted", "HTTP/1.1 200"},
        {"session", "no", "denied", "HTTP/1.1 403"},
        {"proxy", "yes", "granted", "HTTP/1.1 200"},
        {"proxy", "no", "undetermined", "HTTP/1.1 403"},
    };
    auto node = camera("Earlier");
    const std::string id = "test-camera.Earlier";
    // A dialog would leave the request waiting.
    answerNext("none");
    const std::size_t asked = dialogsShown();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bus) + " bus, " + c.stored);
        ASSERT_EQ(storeAnswer("org.tavimo.Sandboxed", c.stored), 0);
        HelperProcess helper(sandboxed(c.bus));
        const auto start = helper.readStart(std::chrono::seconds(10));
        ASSERT_TRUE(start.complete()) << helper.errorText();
        EXPECT_EQ(start.permission["status"], c.atStart);
        const bool granted = c.atStart == std::string("granted");
        EXPECT_EQ(lists(start.devices, id) || (granted && awaitList(helper, id, true)), granted);
        const auto answer = helper.fetch("snapshot.png", id);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with(c.reply)) << answer->substr(0, 40);
        if (c.atStart == std::string("undetermined")) {
            const auto permission = helper.waitFor("permission", std::chrono::seconds(5));
            ASSERT_TRUE(permission);
            EXPECT_EQ((*permission)["status"], "denied");
        }
        EXPECT_EQ(dialogsShown(), asked);
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
    }
}

// A request that fails (the portal dies while its dialog is open) is answered 403 without deciding
// anything: the next request asks again, of the portal the bus starts anew.
TEST_F(Sandbox, InASandboxAFailedRequestIsRefusedAndTheNextAsksAgain) {
    for (const char* bus : portalBuses) {
        SCOPED_TRACE(std::string(bus) + " bus");
        forgetAnswers();
        answerNext("none");
        const std::size_t asked = dialogsShown();
        HelperProcess helper(sandboxed(bus));
        ASSERT_TRUE(helper.readStart(std::chrono::seconds(10)).complete()) << helper.errorText();
        auto peer = helper.open("snapshot.png", portalCamera);
        ASSERT_TRUE(waitUntil([&] { return dialogsShown() > asked; }));
        const int portal = portalPid();
        ASSERT_GT(portal, 0);
        ASSERT_EQ(kill(portal, SIGKILL), 0);

        const auto answer = peer->readToEnd();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 403")) << answer->substr(0, 40);
        const auto permission = helper.waitFor("permission", std::chrono::seconds(5));
        ASSERT_TRUE(permission);
        EXPECT_EQ((*permission)["status"], "undetermined");

        answerNext("grant");
        const auto again = helper.fetch("snapshot.png", portalCamera);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->starts_with("HTTP/1.1 200")) << again->substr(0, 40);
        EXPECT_EQ(dialogsShown(), asked + 2);
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
    }
}

// The proxy gone while a request waits: the connection dropped, the request is refused without a
// decision, and the helper lives on (GDBus would end the process with its bus).
TEST_F(Sandbox, InASandboxTheBusGoneRefusesTheRequest) {
    forgetAnswers();
    answerNext("none");
    const std::size_t asked = dialogsShown();
    const std::string pidFile = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/sandbox-proxy.pid";
    HelperProcess helper(sandboxed("proxy", {{"SANDBOXED_PROXY_PID_FILE", pidFile}}));
    ASSERT_TRUE(helper.readStart(std::chrono::seconds(10)).complete()) << helper.errorText();
    auto peer = helper.open("snapshot.png", portalCamera);
    ASSERT_TRUE(waitUntil([&] { return dialogsShown() > asked; }));
    int proxy = 0;
    std::ifstream(pidFile) >> proxy;
    std::remove(pidFile.c_str());
    ASSERT_GT(proxy, 0);
    ASSERT_EQ(kill(proxy, SIGKILL), 0);

    const auto answer = peer->readToEnd();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 403")) << answer->substr(0, 40);
    const auto permission = helper.waitFor("permission", std::chrono::seconds(5));
    ASSERT_TRUE(permission);
    EXPECT_EQ((*permission)["status"], "undetermined");
    // Nothing to ask on any more: refused at once.
    const auto again = helper.fetch("snapshot.png", portalCamera);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->starts_with("HTTP/1.1 403")) << again->substr(0, 40);
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
}

// A sandbox whose bus has no portal gets no camera, though the session's PipeWire daemon shows one
// and the sandbox could reach it: it is not the person's to give. Nor does one whose bus never
// answers, after the 2 s the start allows the portal.
TEST_F(Sandbox, InASandboxWithoutAPortalNoCameraIsListed) {
    for (const char* bus : {"none", "silent"}) {
        SCOPED_TRACE(std::string(bus) + " bus");
        const auto began = std::chrono::steady_clock::now();
        HelperProcess helper(sandboxed(bus));
        const auto start = helper.readStart(std::chrono::seconds(10));
        ASSERT_TRUE(start.complete()) << helper.errorText();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
        EXPECT_EQ(helper.errorText(), "[pavisto] no cameras: no camera portal answers in the sandbox\n");
        EXPECT_EQ(start.permission["status"], "denied");
        EXPECT_EQ(start.devices["devices"], nlohmann::json::array());
        const auto answer = helper.fetch("snapshot.png", portalCamera);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 403")) << answer->substr(0, 40);
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
    }
}

// One camera whose node is named in bytes that are not text, beside two good ones: every list
// names all three, repaired, and `list` is answered.
TEST_F(Process, ANodeNamedInBadBytesCostsNoCameraItsListing) {
    auto bad = camera("Bad\xff\xfe");
    auto first = camera("First", "YUY2", "640x480");
    auto second = camera("Second", "YUY2", "640x480");
    HelperProcess helper(HelperProcess::Options::ofProgram("tavimo-pavisto-pipewire"));
    ASSERT_TRUE(helper.readyForHotplug()) << helper.errorText();
    std::optional<nlohmann::json> list;
    waitUntil([&] {
        helper.writeInput("list\n");
        list = helper.waitFor("devices", std::chrono::seconds(5));
        return !list || (*list)["devices"].size() == 3;
    });
    ASSERT_TRUE(list) << "a list asked for is answered";
    ASSERT_EQ((*list)["devices"].size(), 3u) << list->dump();
    EXPECT_TRUE(lists(*list, "test-camera.First"));
    EXPECT_TRUE(lists(*list, "test-camera.Second"));
    // The repaired id is the one to ask for.
    for (const auto& device : (*list)["devices"]) {
        auto stream = helper.openStream(device["id"].get<std::string>());
        ASSERT_TRUE(stream) << device.dump();
    }
}

// The session manager stops answering (SIGSTOP): nothing links a stream now. While one camera's
// stream waits to be linked, the helper answers a list and a stranger, and the other camera's
// stream keeps coming; the waiting request is answered in the end.
TEST_F(Process, AStreamNobodyLinksHoldsUpNothingElse) {
    const char* manager = std::getenv("DESKTOP_SESSION_MANAGER_PID");
    ASSERT_TRUE(manager);
    const pid_t managerPid = static_cast<pid_t>(std::atoi(manager));
    auto steady = camera("Steady", "YUY2", "640x480");
    auto unlinked = camera("Unlinked", "YUY2", "640x480");
    HelperProcess helper(HelperProcess::Options::ofProgram("tavimo-pavisto-pipewire"));
    ASSERT_TRUE(helper.readyForHotplug()) << helper.errorText();
    helper.writeInput("list\n");
    ASSERT_TRUE(awaitList(helper, "test-camera.Unlinked", true));
    helper.writeInput("list\n");
    ASSERT_TRUE(awaitList(helper, "test-camera.Steady", true));
    auto stream = helper.openStream("test-camera.Steady");
    ASSERT_TRUE(stream);
    ASSERT_GT(stream->stream.parts(), 0) << stream->received.substr(0, 200) << helper.errorText();

    ASSERT_EQ(kill(managerPid, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{managerPid};
    auto waiting = helper.open("stream", "test-camera.Unlinked");
    // Long enough for the open to be under way.
    ASSERT_TRUE(waiting->silentFor(std::chrono::milliseconds(300)));

    helper.writeInput("list\n");
    EXPECT_TRUE(helper.waitFor("devices", std::chrono::seconds(10))) << "a list is answered";
    Peer stranger(helper.port());
    stranger.send("GET /" + std::string(48, '0') + "/stream?device=x HTTP/1.1\r\n\r\n");
    const auto refused = stranger.readToEnd();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("HTTP/1.1 403")) << refused->substr(0, 40);
    const long before = stream->stream.parts();
    EXPECT_TRUE(stream->readParts(before + 15)) << "the other camera's parts keep coming";
    EXPECT_TRUE(waiting->silentFor(std::chrono::milliseconds(0))) << "all of it while the open still waits";

    // Linked once the manager is back, or refused when the link took too long: answered either way.
    kill(managerPid, SIGCONT);
    bool open = true;
    waitUntil([&] { return !(open = waiting->pump(std::chrono::milliseconds(100))) || !waiting->received.empty(); });
    EXPECT_TRUE(waiting->received.starts_with(open ? "HTTP/1.1 200" : "HTTP/1.1 404"))
        << waiting->received.substr(0, 40);
}

}  // namespace
}  // namespace pavisto::testing
