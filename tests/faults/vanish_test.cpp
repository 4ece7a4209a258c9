// A device unplugged while it is being watched: its capture stops ("stopped" before the new
// "devices"), its viewers are closed, and once it is back it is served again.

#include <vector>

#include "fault_tests.h"

namespace pavisto::faults {
namespace {

// What the device is doing for its viewer when it goes.
struct VanishCase {
    const char* name;
    const char* resource;
    bool reading;   // the viewer reads (false: a part is stuck on its way)
    bool paused;    // the device delivers no frame, so a snapshot request is parked
};

bool lists(const json& devices, const std::string& id) {
    for (const auto& d : devices["devices"])
        if (d["id"] == id) return true;
    return false;
}

TEST(Vanish, UnpluggedWhileWatchedThenServedAgain) {
    const VanishCase cases[] = {
        {"stream being read", "stream", true, false},
        {"stream not read", "stream", false, false},
        {"parked snapshot", "snapshot.png", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json wanted = simDevice("a", 1179, 2556);
        HelperProcess helper(withDevices(json::array({wanted})));
        ASSERT_TRUE(helper.readyForHotplug());
        if (c.paused) {
            // Commands are carried out in order: the devices event of "connected" shows the pause is in force.
            helper.command({{"cmd", "pause"}, {"id", "a"}});
            helper.command({{"cmd", "connected"}});
            ASSERT_TRUE(helper.waitFor("devices"));
        }
        auto viewer = helper.open(c.resource, "a", c.reading ? std::nullopt : std::optional<int>(4096));
        ASSERT_TRUE(helper.waitFor("state")) << "the capture did not open";
        if (c.resource == std::string("stream")) {
            ASSERT_TRUE(viewer->readParts(2));
            ASSERT_GE(viewer->stream.parts(), 2);
            if (!c.reading) {
                // Parts pile up unread until the helper holds one back on its way.
                ASSERT_TRUE(waitUntil([&] { return viewer->heldBackByOtherEnd() > 0; })) << "no part was held back";
            }
        } else {
            // Parked: nothing comes for as long as this looks.
            ASSERT_TRUE(viewer->pump(500ms));
            ASSERT_EQ(viewer->total, 0u) << "a paused device answered a snapshot";
        }

        helper.command({{"cmd", "unplug"}, {"id", "a"}});
        std::vector<json> before;
        auto devices = helper.waitFor("devices", 5s, &before);
        ASSERT_TRUE(devices);
        EXPECT_FALSE(lists(*devices, "a"));
        ASSERT_FALSE(before.empty()) << "no \"stopped\" before the devices event";
        EXPECT_EQ(before.back()["state"], "stopped");
        EXPECT_EQ(before.back()["id"], "a");

        ASSERT_TRUE(viewer->readToEnd()) << "the viewer of an unplugged device was not closed";
        if (c.paused) {
            EXPECT_EQ(viewer->total, 0u) << "a parked snapshot is closed without an answer";
        }

        helper.command({{"cmd", "plug"}, {"device", wanted}});
        devices = helper.waitFor("devices", 5s);
        ASSERT_TRUE(devices);
        ASSERT_TRUE(lists(*devices, "a"));
        auto again = helper.open("stream", "a");
        EXPECT_TRUE(again->readParts(1)) << "the stream ended or stalled";
        EXPECT_GE(again->stream.parts(), 1) << "no stream after the device came back";
        EXPECT_TRUE(helper.running());
    }
}

}  // namespace
}  // namespace pavisto::faults
