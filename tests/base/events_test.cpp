/*
 * Checks that events come out as whole JSON lines and diagnostics as prefixed text, each on its
 * own side, and that broken UTF-8 is replaced. Each Events test writes through a CapturedChannel
 * of its own and then reads back what arrived.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/events.h"
#include "base/utf8.h"
#include "support/memfd_channel.h"

namespace pavisto {
namespace {

TEST(Events, EmitWritesOneCompactLineInInsertionOrder) {
    testing::CapturedChannel out;
    out.channel.emit({{"event", "ready"}, {"port", 41234}, {"token", "ab"}});
    out.channel.emit({{"event", "devices"}, {"devices", Event::array()}});
    EXPECT_EQ(out.eventText(),
              "{\"event\":\"ready\",\"port\":41234,\"token\":\"ab\"}\n"
              "{\"event\":\"devices\",\"devices\":[]}\n");
    EXPECT_EQ(out.diagnosticText(), "");
}

// The byte ff is not valid UTF-8, so the JSON library refuses the event. It must vanish whole,
// without a partial line or a diagnostic, and leave the channel working for the next one.
TEST(Events, EventThatCannotBeSerialisedIsDropped) {
    testing::CapturedChannel out;
    out.channel.emit({{"event", "devices"}, {"name", std::string("bad \xff byte")}});
    out.channel.emit({{"event", "permission"}, {"status", "granted"}});
    EXPECT_EQ(out.eventText(), "{\"event\":\"permission\",\"status\":\"granted\"}\n");
    EXPECT_EQ(out.diagnosticText(), "");
}

TEST(Events, DiagnosticIsPrefixedAndUnchanged) {
    testing::CapturedChannel out;
    out.channel.logError("could not open Caf\xc3\xa9 \"cam\": busy");
    EXPECT_EQ(out.diagnosticText(), "[pavisto] could not open Caf\xc3\xa9 \"cam\": busy\n");
    EXPECT_EQ(out.eventText(), "");
}

TEST(Events, LinesFromSeveralThreadsNeverInterleave) {
    testing::CapturedChannel out;
    // Lines this long give writes made in pieces or without a lock room to mix. Four threads of 50
    // lines make the 200 expected below.
    const std::string big(20000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) out.channel.emit({{"event", "state"}, {"id", big}});
        });
    for (auto& w : writers) w.join();
    const auto events = out.events();  // throws if a line were cut or mixed
    EXPECT_EQ(events.size(), 200u);
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A sequence cut short gives one replacement character, not one per byte: "\xe2\x80" is two
    // bytes of three and becomes a single one. The NUL case passes its length, as the literal
    // would otherwise end at the NUL.
    const std::string fffd = "\xef\xbf\xbd";
    const Case cases[] = {
        {"plain", "plain"},
        {"Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xb7", "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xb7"},
        {"a\xff" "b", "a" + fffd + "b"},
        {"\xc3", fffd},
        {"x\xe2\x80", "x" + fffd},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pavisto
