// The simulator build started as its parent starts it: pipes, no terminal, events read by name.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "support/helper_process.h"
#include "support/loopback_peer.h"
#include "support/temp_fifo.h"

namespace pavisto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HelperProcess;
using testing::TempFifo;

const std::set<std::string> kinds{"ready", "devices", "permission", "state"};

HelperProcess startWith(const json& scenario) {
    HelperProcess::Options options;
    options.environment = {{"PAVISTO_SIM", scenario.dump()}};
    return HelperProcess(options);
}

// The three start-up lines: "permission" comes from the main thread, "ready" and "devices" from
// work, so "permission" may stand anywhere among them, but "devices" always follows "ready".
struct StartLines {
    json permission, ready, devices;
};
StartLines readStart(HelperProcess& helper) {
    StartLines start;
    for (int i = 0; i < 3; ++i) {
        auto event = helper.nextEvent();
        if (!event) break;
        const std::string kind = (*event)["event"];
        json& slot = kind == "permission" ? start.permission : kind == "ready" ? start.ready : start.devices;
        EXPECT_TRUE(slot.is_null()) << "twice: " << *event;
        if (kind == "devices") {
            EXPECT_FALSE(start.ready.is_null()) << "devices before ready";
        }
        slot = *event;
    }
    EXPECT_EQ(start.permission.value("event", ""), "permission");
    EXPECT_EQ(start.ready.value("event", ""), "ready");
    EXPECT_EQ(start.devices.value("event", ""), "devices");
    return start;
}

// Standard input is read only once the hot-plug handlers are installed: the answer to "list"
// shows that plugging is being followed.
void followHotplug(HelperProcess& helper) {
    helper.writeInput("list\n");
    EXPECT_TRUE(helper.waitFor("devices"));
}

TEST(Process, StartsWithPermissionReadyAndDevicesThenListAnswers) {
    HelperProcess helper;
    auto start = readStart(helper);
    EXPECT_EQ(start.permission, (json{{"event", "permission"}, {"status", "granted"}}));
    ASSERT_TRUE(start.ready["port"].is_number_integer());
    EXPECT_GT(start.ready["port"].get<int>(), 0);
    EXPECT_EQ(start.devices["devices"],
              json::parse(R"([{"id":"sim-0","name":"Simulated Screen","model":"Simulator1,1"}])"));

    // Look-alikes first, then two real commands: exactly two answers, and every line is one event.
    helper.writeInput("List\n list\nlist \nlistx\n\nLIST\r\nlist\r\nlis\nt\nlist\n");
    int answers = 0;
    while (auto event = helper.nextEvent(answers < 2 ? 5000ms : 500ms)) {
        EXPECT_TRUE(kinds.count((*event)["event"].get<std::string>())) << event->dump();
        if ((*event)["event"] == "devices") ++answers;
    }
    EXPECT_EQ(answers, 2);

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(1s), 0);
    EXPECT_EQ(helper.errorText(), "");
}

TEST(Process, NoDevicesGivesAnEmptyListAndSilence) {
    HelperProcess helper = startWith({{"devices", json::array()}});
    auto start = readStart(helper);
    EXPECT_EQ(start.devices, json::parse(R"({"event":"devices","devices":[]})"));
    EXPECT_FALSE(helper.nextLine(1500ms)) << "nothing more while nothing happens";
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(1s), 0);
}

TEST(Process, TwoStartsAnnounceDifferentTokens) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        HelperProcess helper;
        auto start = readStart(helper);
        const std::string token = start.ready.value("token", "");
        EXPECT_EQ(token.size(), 48u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        tokens.push_back(token);
    }
    EXPECT_NE(tokens[0], tokens[1]);
}

TEST(Process, InitialPermissionIsMappedToThreeWords) {
    const std::pair<json, std::string> cases[] = {
        {"granted", "granted"}, {"undetermined", "undetermined"}, {"restricted", "denied"},
        {"denied", "denied"},   {7, "denied"},                     {-1, "denied"},
    };
    for (const auto& [permission, word] : cases) {
        HelperProcess helper = startWith({{"permission", permission}});
        EXPECT_EQ(readStart(helper).permission["status"], word) << permission;
    }
}

TEST(Process, RefusedScreenCaptureIsDiagnosedWithItsSignedStatus) {
    HelperProcess helper = startWith({{"allowStatus", -12785}});
    readStart(helper);
    EXPECT_EQ(helper.errorText(), "[pavisto] could not allow screen capture devices (status -12785)\n");
}

TEST(Process, HotPlugWritesDevicesEvenWhenTheListIsUnchanged) {
    TempFifo control;
    HelperProcess helper = startWith({{"control", control.path}});
    readStart(helper);
    followHotplug(helper);

    control.send(json{{"cmd", "connected"}}.dump() + "\n");
    auto same = helper.waitFor("devices");
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)["devices"].size(), 1u);

    control.send(json{{"cmd", "plug"}, {"device", {{"id", "sim-9"}, {"nameHex", "43616dff657261"}, {"modelHex", "c0"}}}}.dump() + "\n");
    auto plugged = helper.waitFor("devices");
    ASSERT_TRUE(plugged);
    ASSERT_EQ((*plugged)["devices"].size(), 2u);
    EXPECT_EQ((*plugged)["devices"][1]["name"], "Cam\xef\xbf\xbd" "era");
    EXPECT_EQ((*plugged)["devices"][1]["model"], "\xef\xbf\xbd");

    control.send(json{{"cmd", "unplug"}, {"id", "sim-0"}}.dump() + "\n");
    std::vector<json> before;
    auto unplugged = helper.waitFor("devices", 5s, &before);
    ASSERT_TRUE(unplugged);
    EXPECT_TRUE(before.empty()) << "no capture was open, so no state event";
    EXPECT_EQ((*unplugged)["devices"][0]["id"], "sim-9");

    control.send(json{{"cmd", "disconnected"}}.dump() + "\n");
    EXPECT_TRUE(helper.waitFor("devices"));
}

// A stream of the first device, read until its first part has arrived.
std::unique_ptr<testing::Peer> openStream(const StartLines& start, const std::string& device = "sim-0") {
    auto peer = std::make_unique<testing::Peer>(start.ready["port"].get<std::uint16_t>());
    peer->send("GET /" + start.ready["token"].get<std::string>() + "/stream?device=" + device + " HTTP/1.1\r\n\r\n");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (peer->stream.parts() == 0 && std::chrono::steady_clock::now() < deadline && peer->pump(100ms)) {
    }
    EXPECT_GT(peer->stream.parts(), 0) << "no part arrived: " << peer->stream.error();
    return peer;
}

TEST(Process, ClosingStandardInputEndsAStreamingHelperAtOnce) {
    HelperProcess helper;
    auto start = readStart(helper);
    auto stream = openStream(start);
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(1s), 0);
    std::vector<json> after;
    while (auto event = helper.nextEvent(200ms)) after.push_back(*event);
    for (const auto& event : after) EXPECT_NE(event.value("state", ""), "stopped") << "no shutdown work";
}

TEST(Process, UnpluggingAStreamedDeviceStopsItBeforeTheNewList) {
    TempFifo control;
    HelperProcess helper = startWith({{"control", control.path}, {"devices", {{{"id", "cam"}, {"width", 320}, {"height", 240}}}}});
    auto start = readStart(helper);
    followHotplug(helper);
    auto stream = openStream(start, "cam");
    ASSERT_TRUE(helper.waitFor("state"));  // starting, then live
    control.send(json{{"cmd", "unplug"}, {"id", "cam"}}.dump() + "\n");
    std::vector<json> before;
    auto devices = helper.waitFor("devices", 5s, &before);
    ASSERT_TRUE(devices);
    EXPECT_TRUE((*devices)["devices"].empty());
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), json::parse(R"({"event":"state","id":"cam","state":"stopped","width":0,"height":0})"));
    EXPECT_TRUE(stream->readToEnd(5s)) << "the stream is closed by the helper";
}

}  // namespace
}  // namespace pavisto
