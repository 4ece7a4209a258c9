// tavimo-pavisto-pipewire in a private PipeWire session, started as its parent starts it: run
// inside scripts/pipewire-session; each test makes its own camera nodes.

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

}  // namespace
}  // namespace pavisto::testing
