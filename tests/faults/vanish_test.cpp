// A device unplugged while it is being watched: its capture stops ("stopped" before the new
// "devices"), its viewers are closed, and once it is back it is served again.

#include <vector>

#include "rig.h"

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
        const json wanted = device("a", 1179, 2556);
        Rig rig(json::array({wanted}));
        if (c.paused) {
            // Commands are carried out in order: the devices event of "connected" shows the pause is in force.
            rig.command({{"cmd", "pause"}, {"id", "a"}});
            rig.command({{"cmd", "connected"}});
            ASSERT_TRUE(rig.helper->waitFor("devices"));
        }
        Peer viewer(rig.port, c.reading ? std::nullopt : std::optional<int>(4096));
        viewer.send(rig.request(c.resource, "a"));
        ASSERT_TRUE(rig.helper->waitFor("state")) << "the capture did not open";
        if (c.resource == std::string("stream")) {
            ASSERT_TRUE(viewer.readParts(2));
            ASSERT_GE(viewer.stream.parts(), 2);
            if (!c.reading) std::this_thread::sleep_for(500ms);  // parts pile up unread
        } else {
            ASSERT_TRUE(viewer.pump(500ms));
            ASSERT_EQ(viewer.total, 0u) << "a paused device answered a snapshot";
        }

        rig.command({{"cmd", "unplug"}, {"id", "a"}});
        std::vector<json> before;
        auto devices = rig.helper->waitFor("devices", 5s, &before);
        ASSERT_TRUE(devices);
        EXPECT_FALSE(lists(*devices, "a"));
        ASSERT_FALSE(before.empty()) << "no \"stopped\" before the devices event";
        EXPECT_EQ(before.back()["state"], "stopped");
        EXPECT_EQ(before.back()["id"], "a");

        ASSERT_TRUE(viewer.readToEnd()) << "the viewer of an unplugged device was not closed";
        if (c.paused) {
            EXPECT_EQ(viewer.total, 0u) << "a parked snapshot is closed without an answer";
        }

        rig.command({{"cmd", "plug"}, {"device", wanted}});
        devices = rig.helper->waitFor("devices", 5s);
        ASSERT_TRUE(devices);
        ASSERT_TRUE(lists(*devices, "a"));
        Peer again(rig.port);
        again.send(rig.request("stream", "a"));
        EXPECT_TRUE(again.readParts(1)) << "the stream ended or stalled";
        EXPECT_GE(again.stream.parts(), 1) << "no stream after the device came back";
        EXPECT_TRUE(rig.running());
    }
}

}  // namespace
}  // namespace pavisto::faults
