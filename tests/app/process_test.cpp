// The simulator build started as its parent starts it: pipes, no terminal, events read by name.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "support/helper_process.h"
#include "support/loopback_peer.h"

namespace pavisto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HelperProcess;
using Options = HelperProcess::Options;

// A line with any other event name fails the first test; the events themselves come from the
// helper's output pipe.
const std::set<std::string> kinds{"ready", "devices", "permission", "state"};

TEST(Process, StartsWithPermissionReadyAndDevicesThenListAnswers) {
    HelperProcess helper;
    auto start = helper.readStart();
    EXPECT_EQ(start.permission, (json{{"event", "permission"}, {"status", "granted"}}));
    ASSERT_TRUE(start.ready["port"].is_number_integer());
    EXPECT_GT(start.ready["port"].get<int>(), 0);
    EXPECT_EQ(start.devices["devices"],
              json::parse(R"([{"id":"sim-0","name":"Simulated Screen","model":"Simulator1,1"}])"));

    // Look-alikes first, then two real commands: exactly two answers, and every line is one event.
    helper.writeInput("List\n list\nlist \nlistx\n\nLIST\r\nlist\r\nlis\nt\nlist\n");
    // Only "list\r\n" and the last "list\n" count as commands: case, spaces and extra letters
    // matter, a trailing carriage return does not, and "lis" and "t" on separate lines are not
    // joined. Each of the two answers may take 5 s; after them the loop goes on until 500 ms pass
    // in quiet, so a third answer would be counted and fail the check.
    int answers = 0;
    while (auto event = helper.nextEvent(answers < 2 ? 5000ms : 500ms)) {
        EXPECT_TRUE(kinds.count((*event)["event"].get<std::string>())) << event->dump();
        if ((*event)["event"] == "devices") ++answers;
    }
    EXPECT_EQ(answers, 2);

    // The end of its input is what tells the helper to exit, so this comes before the wait.
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(1s), 0);
    EXPECT_EQ(helper.errorText(), "");
}

TEST(Process, NoDevicesGivesAnEmptyListAndSilence) {
    HelperProcess helper(Options::simulator({{"devices", json::array()}}));
    auto start = helper.readStart();
    EXPECT_EQ(start.devices, json::parse(R"({"event":"devices","devices":[]})"));
    EXPECT_FALSE(helper.nextLine(1500ms)) << "nothing more while nothing happens";
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(1s), 0);
}

TEST(Process, TwoStartsAnnounceDifferentTokens) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        HelperProcess helper;
        auto start = helper.readStart();
        // A missing token gives the default here, which fails the length check instead of
        // throwing.
        const std::string token = start.ready.value("token", "");
        EXPECT_EQ(token.size(), 48u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        tokens.push_back(token);
    }
    EXPECT_NE(tokens[0], tokens[1]);
}

// The setting is given as a word or as a raw number. "restricted" and numbers with no word of
// their own, here 7 and -1, all come out as "denied", so an unknown status never reads as access.
TEST(Process, InitialPermissionIsMappedToThreeWords) {
    const std::pair<json, std::string> cases[] = {
        {"granted", "granted"}, {"undetermined", "undetermined"}, {"restricted", "denied"},
        {"denied", "denied"},   {7, "denied"},                     {-1, "denied"},
    };
    // The permission is a start option, so each case needs a process of its own.
    for (const auto& [permission, word] : cases) {
        HelperProcess helper(Options::simulator({{"permission", permission}}));
        EXPECT_EQ(helper.readStart().permission["status"], word) << permission;
    }
}

// The sign must survive the trip: printed as an unsigned 32-bit number, -12785 would read
// 4294954511.
TEST(Process, RefusedScreenCaptureIsDiagnosedWithItsSignedStatus) {
    HelperProcess helper(Options::simulator({{"allowStatus", -12785}}));
    helper.readStart();
    EXPECT_EQ(helper.errorText(), "[pavisto] could not allow screen capture devices (status -12785)\n");
}

TEST(Process, HotPlugWritesDevicesEvenWhenTheListIsUnchanged) {
    HelperProcess helper(Options::simulatorWithControl());
    helper.readStart();
    EXPECT_TRUE(helper.followHotplug());

    helper.command(json{{"cmd", "connected"}});
    auto same = helper.waitFor("devices");
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)["devices"].size(), 1u);

    // The names travel as hex because JSON text cannot carry broken UTF-8. The byte ff inside the
    // name and the lone c0 are both invalid, and each must come out as one replacement character,
    // ef bf bd.
    helper.command(json{{"cmd", "plug"}, {"device", {{"id", "sim-9"}, {"nameHex", "43616dff657261"}, {"modelHex", "c0"}}}});
    auto plugged = helper.waitFor("devices");
    ASSERT_TRUE(plugged);
    ASSERT_EQ((*plugged)["devices"].size(), 2u);
    // The literal is split because the "e" of "era" is itself a hex digit and would be read into
    // the \xbd escape.
    EXPECT_EQ((*plugged)["devices"][1]["name"], "Cam\xef\xbf\xbd" "era");
    EXPECT_EQ((*plugged)["devices"][1]["model"], "\xef\xbf\xbd");

    helper.command(json{{"cmd", "unplug"}, {"id", "sim-0"}});
    std::vector<json> before;
    // Events passed over on the way to the list are collected in `before`, so a stray state event
    // would show up there.
    auto unplugged = helper.waitFor("devices", 5s, &before);
    ASSERT_TRUE(unplugged);
    EXPECT_TRUE(before.empty()) << "no capture was open, so no state event";
    EXPECT_EQ((*unplugged)["devices"][0]["id"], "sim-9");

    helper.command(json{{"cmd", "disconnected"}});
    EXPECT_TRUE(helper.waitFor("devices"));
}

// The open stream gives the helper something to wind down; it must exit within the second without
// doing so.
TEST(Process, ClosingStandardInputEndsAStreamingHelperAtOnce) {
    HelperProcess helper;
    helper.readStart();
    auto stream = helper.openStream();
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(1s), 0);
    // What the helper wrote before it exited can still be read from the pipe. Events without a
    // state fall back to the default and pass.
    std::vector<json> after;
    while (auto event = helper.nextEvent(200ms)) after.push_back(*event);
    for (const auto& event : after) EXPECT_NE(event.value("state", ""), "stopped") << "no shutdown work";
}

TEST(Process, UnpluggingAStreamedDeviceStopsItBeforeTheNewList) {
    HelperProcess helper(
        Options::simulatorWithControl({{"devices", {{{"id", "cam"}, {"width", 320}, {"height", 240}}}}}));
    helper.readStart();
    EXPECT_TRUE(helper.followHotplug());
    auto stream = helper.openStream("cam");
    ASSERT_TRUE(helper.waitFor("state"));  // starting, then live
    helper.command(json{{"cmd", "unplug"}, {"id", "cam"}});
    std::vector<json> before;
    auto devices = helper.waitFor("devices", 5s, &before);
    ASSERT_TRUE(devices);
    EXPECT_TRUE((*devices)["devices"].empty());
    ASSERT_FALSE(before.empty());
    // The earlier wait took only the first state event, so the live one may still be in `before`;
    // that is why only the last entry is compared. A stopped device reports 0x0, whatever size it
    // streamed at.
    EXPECT_EQ(before.back(), json::parse(R"({"event":"state","id":"cam","state":"stopped","width":0,"height":0})"));
    EXPECT_TRUE(stream->readToEnd(5s)) << "the stream is closed by the helper";
}

}  // namespace
}  // namespace pavisto
