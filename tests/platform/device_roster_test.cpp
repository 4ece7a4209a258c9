// The roster both backends keep: ids across comings and goings, and one report per disappearance
// whoever notices first.

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/device_roster.h"

namespace pavisto::platform {
namespace {

constexpr const char* key = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/video4linux/video0";
constexpr const char* id = "usb-Logitech_BRIO_SN1-video-index0";

DeviceRoster::Listing camera(const std::string& at = key, const std::string& claims = id, const std::string& bus = "",
                             const std::string& sysname = "video0") {
    return {{at, claims, bus, sysname}, "BRIO", "Logitech BRIO"};
}

struct PresenceCase {
    const char* name;
    const char* steps;     // add, remove, open (a new session), lostN (session N saw its device vanish)
    const char* reported;  // per step: R when the disconnected handler ran with the id, L when it
                           // ran without one (only a fresh list), . when it did not run
};

TEST(DeviceRoster, EachDisappearanceIsReportedOnceAndEveryRemovalIsFollowedByAList) {
    const PresenceCase cases[] = {
        {"unplugged while idle", "remove", "R"},
        {"plugged in", "add", "."},
        {"the capture thread notices first", "open lost0 remove", ".RL"},
        {"udev notices first", "open remove lost0", ".R."},
        {"replugged, thread first each time", "open lost0 remove add open lost1 remove", ".RL..RL"},
        {"replugged, udev first each time", "open remove lost0 add open remove lost1", ".R...R."},
        {"no remove events: a reopened device is a new presence", "open lost0 open lost1", ".R.R"},
        {"a late notice from before a replug stops nothing", "open remove add open lost0 lost1", ".R...R"},
        {"udev late: its remove trails the thread's notice", "open lost0 remove add open remove", ".RL..R"},
        {"an add without a remove (a re-trigger) outdates older sessions", "open add lost0 remove", "...R"},
        {"a second remove of one node changes nothing", "remove remove", "R."},
    };
    for (const auto& row : cases) {
        DeviceRoster roster;
        std::string reported;
        roster.setHandlers([] {}, [&](std::optional<std::string> named) {
            if (named) {
                EXPECT_EQ(*named, id) << row.name;
            }
            reported.back() = named ? 'R' : 'L';
        });
        roster.list({camera()}, {key});
        std::vector<std::uint64_t> sessions;
        std::istringstream steps(row.steps);
        for (std::string step; steps >> step;) {
            reported += '.';
            if (step == "add") {
                // As a backend finds it: listed again, then its arrival.
                roster.list({camera()}, {key});
                roster.arrived(key);
            } else if (step == "remove") {
                roster.removed(key);
            } else if (step == "open") {
                sessions.push_back(roster.opened(id));
            } else {
                roster.lost(id, sessions.at(std::stoul(step.substr(4))));
            }
        }
        EXPECT_EQ(reported, row.reported) << row.name;
    }
}

struct Events {
    int connected = 0;
    std::vector<std::optional<std::string>> gone;
};

void watch(DeviceRoster& roster, Events& events) {
    roster.setHandlers([&] { ++events.connected; }, [&](std::optional<std::string> id) { events.gone.push_back(id); });
}

std::vector<std::string> ids(const DeviceRoster& roster) {
    std::vector<std::string> found;
    for (const DeviceInfo& device : roster.devices()) found.push_back(device.id);
    return found;
}

// A backend that follows arrivals: devices join those listed in order, each arrival and removal
// once, cameras of one claimed id told apart and an attached one's id never moved.
TEST(DeviceRoster, ArrivalsJoinTheListAndRemovalsLeaveIt) {
    Events events;
    DeviceRoster roster;
    watch(roster, events);
    roster.add({camera("41", "b")});
    roster.add({camera("43", "a")});
    EXPECT_EQ(ids(roster), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(roster.devices()[0].name, "BRIO");
    EXPECT_EQ(events.connected, 2);
    EXPECT_EQ(roster.keyOf("a"), "43");
    roster.add({camera("41", "b")});
    EXPECT_EQ(events.connected, 2) << "a repeated arrival is not a new device";

    roster.removed("99");
    EXPECT_TRUE(events.gone.empty());
    roster.removed("41");
    roster.removed("41");
    EXPECT_EQ(events.gone, (std::vector<std::optional<std::string>>{"b"}));
    EXPECT_EQ(ids(roster), std::vector<std::string>{"a"});

    roster.add({camera("45", "c")});
    roster.removeAll();
    EXPECT_EQ(events.gone, (std::vector<std::optional<std::string>>{"b", "a", "c"}));
    EXPECT_TRUE(roster.devices().empty());
}

TEST(DeviceRoster, DevicesOfOneIdAreToldApartAndAnAttachedIdNeverMoves) {
    Events events;
    DeviceRoster roster;
    watch(roster, events);
    // Found together, both get their bus location.
    roster.add({camera("38", "platform-vivid.0-video-index0", "platform:vivid-000"),
                camera("40", "platform-vivid.0-video-index0", "platform:vivid-001")});
    EXPECT_EQ(ids(roster), (std::vector<std::string>{"platform-vivid.0-video-index0-platform:vivid-000",
                                                     "platform-vivid.0-video-index0-platform:vivid-001"}));
    EXPECT_EQ(events.connected, 1) << "devices that came together are one plug";

    // With neither a bus location nor a node name: a number; the first keeps its id, and it is
    // free again once it goes.
    roster.add({camera("41", "twin", "", "")});
    roster.add({camera("43", "twin", "", "")});
    EXPECT_EQ(roster.keyOf("twin-2"), "43");
    roster.removed("41");
    EXPECT_EQ(roster.keyOf("twin-2"), "43");
    roster.add({camera("45", "twin", "", "")});
    EXPECT_EQ(roster.keyOf("twin"), "45");
}

// What comes before anyone listens is news once someone does, once however much came; what was
// there from the start is no news at all.
TEST(DeviceRoster, WhatCameBeforeTheHandlersIsReportedOnceTheyAreInPlace) {
    DeviceRoster roster;
    roster.add({camera("41", "a")});
    roster.add({camera("43", "b")});
    Events events;
    watch(roster, events);
    EXPECT_EQ(events.connected, 1);
    watch(roster, events);
    EXPECT_EQ(events.connected, 1);

    DeviceRoster present;
    present.add({camera("41", "a")}, false);
    Events quiet;
    watch(present, quiet);
    EXPECT_EQ(present.devices().size(), 1u);
    EXPECT_EQ(quiet.connected, 0);
}

// Names and models come from hardware: whatever bytes, a list can carry them.
TEST(DeviceRoster, NamesModelsAndIdsAreText) {
    DeviceRoster roster;
    const auto listed = roster.list({{{"k", "cam\xff", "", ""}, "Bad \xc3(name", "\xe2\x82"}}, {"k"});
    ASSERT_EQ(listed.size(), 1u);
    for (const std::string& text : {listed[0].id, listed[0].name, listed[0].model})
        EXPECT_NO_THROW(nlohmann::json(text).dump()) << text;
    EXPECT_TRUE(listed[0].id.starts_with("cam"));
}

}  // namespace
}  // namespace pavisto::platform
