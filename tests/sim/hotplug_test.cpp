// Hot-plug: each command calls the matching handler once, off work, and the work that handler
// queues already sees the changed device list.

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim_platform.h"
#include "support/temp_fifo.h"
#include "support/work_thread.h"

namespace pavisto::platform::sim {
namespace {

using pavisto::testing::waitUntil;
using pavisto::testing::TempFifo;
using pavisto::testing::WorkThread;

// One handler call as seen from two places: kind, id and thread describe the call itself, while
// listSeen is filled later, in the job the handler queued on work.
struct Call {
    std::string kind;
    std::optional<std::string> id;
    std::thread::id thread;
    std::vector<std::string> listSeen;  // devices() in the work the handler queued
};

// Installs handlers that queue a record of each call on work, as the program's handlers do.
class Recorder {
public:
    Recorder(WorkThread& work, SimPlatform& platform) : work_(work) {
        platform.observeDevices(
            [this, &platform] { record(platform, "connected", std::nullopt); },
            [this, &platform](std::optional<std::string> id) { record(platform, "disconnected", std::move(id)); });
    }

    // Waits for `count` calls and returns them.
    std::vector<Call> waitFor(std::size_t count) {
        // This is an EXPECT, so after a timeout the calls that did arrive are still returned;
        // callers assert the size before indexing. Both the check and the copy run on work because
        // calls_ is changed there.
        EXPECT_TRUE(waitUntil([&] { return work_.run([&] { return calls_.size() >= count; }); }));
        return work_.run([&] { return calls_; });
    }

private:
    void record(SimPlatform& platform, std::string kind, std::optional<std::string> id) {
        // The thread id is taken in the capture list, which is evaluated on the handler's thread.
        // Taken inside the body it would be the work thread's id in every record, and the off-work
        // check would fail.
        boost::asio::post(work_.io, [this, &platform, kind, id, thread = std::this_thread::get_id()] {
            std::vector<std::string> ids;
            // The list is read when the job runs, not when the handler is called, which is the
            // moment the program would look at it.
            for (const auto& device : platform.devices()) ids.push_back(device.id);
            calls_.push_back({kind, id, thread, ids});
        });
    }

    WorkThread& work_;
    std::vector<Call> calls_;  // work only
};

struct HotplugCase {
    const char* what;
    std::string line;
    std::string kind;
    // Empty for connections and for disconnections that name no device; otherwise the id the
    // handler must receive.
    std::optional<std::string> id;
    std::vector<std::string> listAfter;
};

enum class Via { callingThread, controlFifo };

class Hotplug : public ::testing::TestWithParam<std::tuple<HotplugCase, Via>> {
protected:
    Scenario scenario() {
        Scenario s;
        s.devices = {DeviceSpec{.id = "sim-0"}, DeviceSpec{.id = "sim-1"}};
        s.control = fifo.path;
        return s;
    }

    // Declaration order is construction order: the platform needs the FIFO's path and the work
    // executor, and the recorder needs a finished platform to register with.
    TempFifo fifo;
    WorkThread work;
    SimPlatform platform{work.io.get_executor(), scenario()};
    Recorder recorder{work, platform};
};

TEST_P(Hotplug, CallsOneHandlerOffWorkAndQueuedWorkSeesTheNewList) {
    const auto& [expected, via] = GetParam();
    SCOPED_TRACE(expected.what);
    // A later notification marks the end: anything the command called comes before it.
    const std::string sentinel = R"({"cmd":"disconnected","id":"sentinel"})";
    if (via == Via::callingThread) {
        platform.control(expected.line);
        platform.control(sentinel);
    } else {
        // Both commands go out in one write, so the reader also has to split them and keep their
        // order.
        fifo.write(expected.line + "\n" + sentinel + "\n");
    }
    // Two calls are expected: the one under test and the sentinel. A command that called no
    // handler would leave the wait one short, and one that called two would push the sentinel out
    // of second place.
    auto calls = recorder.waitFor(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].id, "sentinel");
    const Call& call = calls[0];
    EXPECT_EQ(call.kind, expected.kind);
    EXPECT_EQ(call.id, expected.id);
    EXPECT_EQ(call.listSeen, expected.listAfter);
    EXPECT_NE(call.thread, work.id());
    // A direct control() call runs the handler before returning, on the caller's own thread.
    // Through the FIFO it must come from a thread that is neither the caller's nor work.
    if (via == Via::callingThread) EXPECT_EQ(call.thread, std::this_thread::get_id());
    else EXPECT_NE(call.thread, std::this_thread::get_id());
}

// Nine commands times two ways of sending them give 18 tests. Ids need not be unique or text: one
// case attaches a second "sim-0", another an id of the bytes ff 00, whose zero byte needs the
// explicit length 2.
INSTANTIATE_TEST_SUITE_P(Table, Hotplug, ::testing::Combine(::testing::Values(
    HotplugCase{"plug adds at the end", R"({"cmd":"plug","device":{"id":"sim-2"}})", "connected", std::nullopt,
                {"sim-0", "sim-1", "sim-2"}},
    HotplugCase{"a second device with a known id", R"({"cmd":"plug","device":{"id":"sim-0"}})", "connected",
                std::nullopt, {"sim-0", "sim-1", "sim-0"}},
    HotplugCase{"raw-byte id", R"({"cmd":"plug","device":{"idHex":"ff00"}})", "connected", std::nullopt,
                {"sim-0", "sim-1", std::string("\xff\0", 2)}},
    HotplugCase{"unplug names the device", R"({"cmd":"unplug","id":"sim-0"})", "disconnected", "sim-0", {"sim-1"}},
    HotplugCase{"anonymous unplug names none", R"({"cmd":"unplug","id":"sim-1","anonymous":true})",
                "disconnected", std::nullopt, {"sim-0"}},
    HotplugCase{"unplug of a device not listed", R"({"cmd":"unplug","id":"cam"})", "disconnected", "cam",
                {"sim-0", "sim-1"}},
    HotplugCase{"bare connection", R"({"cmd":"connected"})", "connected", std::nullopt, {"sim-0", "sim-1"}},
    HotplugCase{"bare disconnection", R"({"cmd":"disconnected"})", "disconnected", std::nullopt, {"sim-0", "sim-1"}},
    HotplugCase{"disconnection of another device", R"({"cmd":"disconnected","id":"cam"})", "disconnected", "cam",
                {"sim-0", "sim-1"}}),
    ::testing::Values(Via::callingThread, Via::controlFifo)),
    [](const auto& info) {
        // Combine varies its last list fastest, so consecutive indexes share a command: 4 and 5
        // become Case2Direct and Case2Fifo. The divisor is the number of Via values and must
        // change with it.
        return "Case" + std::to_string(info.index / 2) +
               (std::get<1>(info.param) == Via::callingThread ? "Direct" : "Fifo");
    });

TEST(HotplugOrder, UnplugRemovesTheFirstOfTwoDevicesWithTheId) {
    WorkThread work;
    Scenario scenario;
    // The two devices sharing an id differ by name, so the names show which one went. "b" has no
    // name set and is listed under the default "Simulated Screen".
    scenario.devices = {DeviceSpec{.id = "a", .name = "first"}, DeviceSpec{.id = "b"}, DeviceSpec{.id = "a", .name = "second"}};
    SimPlatform platform(work.io.get_executor(), scenario);
    platform.unplug("a");
    auto names = work.run([&] {
        std::vector<std::string> names;
        for (const auto& device : platform.devices()) names.push_back(device.name);
        return names;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"Simulated Screen", "second"}));
}

TEST(HotplugOrder, NotificationsBeforeObservingAreNotCalledButTheListChanges) {
    WorkThread work;
    SimPlatform platform(work.io.get_executor(), Scenario{});
    // No handler is registered yet, so this connection is not reported, neither now nor when the
    // recorder is installed later. Its effect shows in the list, after the default scenario's
    // "sim-0".
    platform.plug(DeviceSpec{.id = "early"});
    Recorder recorder(work, platform);
    platform.notifyConnected();
    auto calls = recorder.waitFor(1);
    // The single call belongs to notifyConnected().
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].listSeen, (std::vector<std::string>{"sim-0", "early"}));
}

}  // namespace
}  // namespace pavisto::platform::sim
