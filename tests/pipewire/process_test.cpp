// tavimo-pavisto-pipewire, and tavimo-pavisto's choice of backend, in a private PipeWire session,
// started as their parent starts them: run inside scripts/pipewire-session; each test makes its own
// camera nodes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/helper_process.h"

namespace pavisto::testing {
namespace {

std::unique_ptr<ChildProcess> camera(const std::string& name, const std::string& format = "YUY2") {
    ChildProcess::Options options;
    options.program = PAVISTO_SCRIPTS "/pipewire-camera";
    options.arguments = std::vector<std::string>{options.program, name, format, "1280x720", "30"};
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

}  // namespace
}  // namespace pavisto::testing
