// tavimo-pavisto-pipewire, and tavimo-pavisto's choice of backend, in a private PipeWire session,
// started as their parent starts them: run inside scripts/pipewire-session; each test makes its own
// camera nodes.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "session_daemon.h"
#include "support/child_process.h"
#include "support/helper_process.h"
#include "support/wait_until.h"

namespace pavisto::testing {
namespace {

std::unique_ptr<ChildProcess> camera(const std::string& name, const std::string& format = "YUY2",
                                     const std::string& size = "1280x720") {
    ChildProcess::Options options;
    options.program = PAVISTO_SCRIPTS "/pipewire-camera";
    options.arguments = std::vector<std::string>{options.program, name, format, size, "30"};
    options.inputPipe = false;
    return std::make_unique<ChildProcess>(std::move(options));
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
        if (!std::getenv("PIPEWIRE_SESSION_ANSWER")) GTEST_SKIP() << "run inside scripts/pipewire-session";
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
    const char* daemon = std::getenv("PIPEWIRE_SESSION_DAEMON_PID");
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
    pipewire = sessionDaemon("/usr/bin/pipewire");
    ASSERT_TRUE(waitUntil([] { return holds("pw-cli info 0 >/dev/null 2>&1"); }));
    wireplumber = sessionDaemon("/usr/bin/wireplumber");
    ASSERT_TRUE(waitUntil([] { return holds("pw-cli ls Client 2>/dev/null | grep -qi wireplumber"); }));
    node = camera("Return");
    ASSERT_TRUE(awaitList(helper, id, true));
    auto after = helper.openStream(id);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->readParts(10)) << after->stream.error();
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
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

// A call to the permission store, as the desktop makes it; dbus-send's status.
int store(const std::string& call) {
    return std::system(("dbus-send --session --print-reply --dest=org.freedesktop.impl.portal.PermissionStore "
                        "/org/freedesktop/impl/portal/PermissionStore org.freedesktop.impl.portal.PermissionStore." +
                        call + " >/dev/null 2>&1")
                           .c_str());
}

// tavimo-pavisto run as a Flatpak application named org.tavimo.Sandboxed.
HelperProcess::Options sandboxed() {
    auto options = HelperProcess::Options::ofProgram(PAVISTO_TESTS "/sandboxed");
    options.environment = {{"SANDBOXED_PROGRAM", binaryDir() + "/tavimo-pavisto"}};
    return options;
}

// tavimo-pavisto as a Flatpak application (tests/pipewire/sandboxed): cameras only through the
// portal, none listed before the person answers the dialog a request brings up; on a grant the
// camera is announced and the request answered with it. An unanswered dialog comes last: its
// request stays open until the session ends.
TEST_F(Process, InASandboxTheProductAsksThePortal) {
    if (!std::getenv("XDG_DESKTOP_PORTAL_DIR")) GTEST_SKIP() << "run inside scripts/pipewire-session --portal";
    struct Case {
        const char* answer;
        const char* permission;  // the status announced after the answer; null: none comes
        const char* reply;
    };
    const Case cases[] = {
        {"grant", "granted", "HTTP/1.1 200"},
        {"deny", "denied", "HTTP/1.1 403"},
        {"none", nullptr, nullptr},
    };
    const std::string id = "test-camera.Portal-Cam";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Nobody was asked yet (the call fails where nothing is stored).
        store("Delete string:devices string:camera");
        std::ofstream(std::getenv("PIPEWIRE_SESSION_ANSWER")) << c.answer << "\n";

        HelperProcess helper(sandboxed());
        const auto start = helper.readStart(std::chrono::seconds(10));
        ASSERT_TRUE(start.complete()) << helper.errorText();
        EXPECT_EQ(helper.errorText(), "[pavisto] cameras through PipeWire, by the camera portal\n");
        EXPECT_EQ(start.permission["status"], "undetermined");
        EXPECT_EQ(start.devices["devices"], nlohmann::json::array());

        auto peer = helper.open("snapshot.png", id);
        std::vector<nlohmann::json> before;
        const auto permission = helper.waitFor("permission", std::chrono::milliseconds(c.permission ? 10000 : 1500),
                                               &before);
        if (!c.permission) {
            EXPECT_FALSE(permission);
            EXPECT_TRUE(peer->silentFor(std::chrono::milliseconds(100)));
        } else {
            ASSERT_TRUE(permission);
            EXPECT_EQ((*permission)["status"], c.permission);
            const auto answer = peer->readToEnd();
            ASSERT_TRUE(answer);
            EXPECT_TRUE(answer->starts_with(c.reply)) << answer->substr(0, 40);
            // The granted camera is announced before the permission that let the request through,
            // so the parent knows it by the time it hears the answer.
            bool listed = false;
            for (const auto& event : before) listed |= event["event"] == "devices" && lists(event, id);
            EXPECT_EQ(listed, c.permission == std::string("granted"));
        }
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
    }
}

// An answer stored in an earlier run, under the sandbox's application name, holds at start without
// a dialog: a grant lists the camera as the portal's remote brings it, a refusal lists nothing.
TEST_F(Process, InASandboxAnEarlierAnswerHolds) {
    if (!std::getenv("XDG_DESKTOP_PORTAL_DIR")) GTEST_SKIP() << "run inside scripts/pipewire-session --portal";
    struct Case {
        const char* stored;
        const char* permission;
        const char* reply;
    };
    const Case cases[] = {
        {"yes", "granted", "HTTP/1.1 200"},
        {"no", "denied", "HTTP/1.1 403"},
    };
    auto node = camera("Earlier");
    const std::string id = "test-camera.Earlier";
    // A dialog would leave the request waiting.
    std::ofstream(std::getenv("PIPEWIRE_SESSION_ANSWER")) << "none\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(store(std::string("SetPermission string:devices boolean:true string:camera "
                                    "string:org.tavimo.Sandboxed array:string:") + c.stored),
                  0);
        HelperProcess helper(sandboxed());
        const auto start = helper.readStart(std::chrono::seconds(10));
        ASSERT_TRUE(start.complete()) << helper.errorText();
        EXPECT_EQ(start.permission["status"], c.permission);
        const bool granted = c.permission == std::string("granted");
        EXPECT_EQ(lists(start.devices, id) || (granted && awaitList(helper, id, true)), granted);
        const auto answer = helper.fetch("snapshot.png", id);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with(c.reply)) << answer->substr(0, 40);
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
    const char* manager = std::getenv("PIPEWIRE_SESSION_MANAGER_PID");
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
