// Control command lines: what each one asks for, and the reason a bad one is refused.

#include <string>

#include <gtest/gtest.h>

#include "platform/sim/command.h"

namespace pavisto::platform::sim {
namespace {

// Checks the parser of control commands on single lines of text, without a platform or a FIFO. A
// line that parses must give exactly the expected Command and an empty error; a refused line must
// give no command and an error that names the member at fault or what was expected instead. The
// two tables together fix the command language: which members each command takes, which may be
// left out, and what stands in for them.
struct GoodCase {
    // One line without its newline, as parseCommand takes it.
    std::string line;
    Command expected;
};

class GoodCommand : public ::testing::TestWithParam<GoodCase> {};

// The first check is fatal because the next one dereferences the command; on failure it prints the
// parser's own reason.
TEST_P(GoodCommand, ParsesToTheOperation) {
    auto parsed = parseCommand(GetParam().line);
    ASSERT_TRUE(parsed.command) << GetParam().line << ": " << parsed.error;
    EXPECT_EQ(*parsed.command, GetParam().expected) << GetParam().line;
    EXPECT_EQ(parsed.error, "");
}

// Members left out get defaults: a plugged device given only an id and a name becomes a
// Simulator1,1 of 1179x2556 at 30 frames a second. The Hex spellings carry bytes that are not
// valid UTF-8 and so could not stand in JSON text: idHex "ff" becomes the single byte 0xFF. Pause
// and resume share one command type and differ only in its flag, and a numeric status is taken as
// it is.
INSTANTIATE_TEST_SUITE_P(Table, GoodCommand, ::testing::Values(
    GoodCase{R"({"cmd":"plug","device":{"id":"sim-1","name":"Pad","model":"iPad1,1","width":800,"height":600,"fps":15}})",
             PlugCommand{{"sim-1", "Pad", "iPad1,1", 800, 600, 15}}},
    GoodCase{R"({"cmd":"plug","device":{"idHex":"ff","nameHex":"80"}})",
             PlugCommand{{"\xff", "\x80", "Simulator1,1", 1179, 2556, 30}}},
    GoodCase{R"({"cmd":"unplug","id":"sim-0"})", UnplugCommand{"sim-0", false}},
    GoodCase{R"({"cmd":"unplug","id":"sim-0","anonymous":true})", UnplugCommand{"sim-0", true}},
    GoodCase{R"({"cmd":"connected"})", ConnectedCommand{}},
    GoodCase{R"({"cmd":"disconnected"})", DisconnectedCommand{std::nullopt}},
    GoodCase{R"({"cmd":"disconnected","id":"cam"})", DisconnectedCommand{"cam"}},
    GoodCase{R"({"cmd":"permission","status":"restricted"})", PermissionCommand{restricted}},
    GoodCase{R"({"cmd":"permission","status":42})", PermissionCommand{42}},
    GoodCase{R"({"cmd":"answer","decision":"grant"})", AnswerCommand{true}},
    GoodCase{R"({"cmd":"answer","decision":"deny"})", AnswerCommand{false}},
    GoodCase{R"({"cmd":"pause","id":"sim-0"})", PauseCommand{"sim-0", true}},
    GoodCase{R"({"cmd":"resume","id":"sim-0"})", PauseCommand{"sim-0", false}},
    GoodCase{R"({"cmd":"resize","id":"sim-0","width":1,"height":8192})", ResizeCommand{"sim-0", 1, 8192}},
    GoodCase{R"({"cmd":"failOpen","id":"sim-0","at":"input"})",
             FailOpenCommand{"sim-0", {OpenStep::input, "simulated open failure"}}},
    GoodCase{R"({"cmd":"failOpen","id":"sim-0","at":"input","error":"Device busy"})",
             FailOpenCommand{"sim-0", {OpenStep::input, "Device busy"}}},
    GoodCase{R"({"cmd":"failOpen","id":"sim-0","at":"input","errorHex":"fe"})",
             FailOpenCommand{"sim-0", {OpenStep::input, "\xfe"}}},
    GoodCase{R"({"cmd":"failOpen","id":"sim-0","at":"addInput"})",
             FailOpenCommand{"sim-0", {OpenStep::addInput, "simulated open failure"}}},
    GoodCase{R"({"cmd":"failOpen","idHex":"","at":"addOutput"})",
             FailOpenCommand{"", {OpenStep::addOutput, "simulated open failure"}}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

struct BadCase {
    std::string line;
    // A part of the error is enough, so rows can leave out whatever the parser adds around it,
    // such as the rest of a list of accepted values.
    std::string message;
};

class BadCommand : public ::testing::TestWithParam<BadCase> {};

// Checks that no command comes back along with the error, so a bad line cannot be half obeyed.
TEST_P(BadCommand, IsRefusedWithTheReason) {
    auto parsed = parseCommand(GetParam().line);
    EXPECT_FALSE(parsed.command) << GetParam().line;
    EXPECT_NE(parsed.error.find(GetParam().message), std::string::npos) << "error: " << parsed.error;
}

// Members are checked strictly. One that the command does not take is refused even if another
// command uses it, as with id on connected, and a repeated one is refused rather than letting
// either value win. Errors inside a device carry the path, as in device.fps. A value can also be
// wrong only in combination: error text is accepted for a failure at input, but not at addOutput.
// The decision "wait" is refused, though a scenario may use it.
INSTANTIATE_TEST_SUITE_P(Table, BadCommand, ::testing::Values(
    BadCase{"", "not valid JSON"},
    BadCase{"pause sim-0", "not valid JSON"},
    BadCase{R"(["pause"])", "expected an object"},
    BadCase{R"({"id":"sim-0"})", "cmd: missing"},
    BadCase{R"({"cmd":7})", "cmd: expected a string"},
    BadCase{R"({"cmd":"explode"})", R"(cmd: unknown command "explode")"},
    BadCase{R"({"cmd":"pause"})", "id: missing"},
    BadCase{R"({"cmd":"pause","id":"a","for":3})", R"(unknown member "for")"},
    BadCase{R"({"cmd":"connected","id":"a"})", R"(unknown member "id")"},
    BadCase{R"({"cmd":"plug"})", "device: missing"},
    BadCase{R"({"cmd":"plug","device":{"id":"a","fps":-1}})", "device.fps: expected an integer from 1 to 240"},
    BadCase{R"({"cmd":"plug","device":"a"})", "device: expected an object"},
    BadCase{R"({"cmd":"unplug","id":"a","anonymous":1})", "anonymous: expected true or false"},
    BadCase{R"({"cmd":"permission"})", "status: missing"},
    BadCase{R"({"cmd":"permission","status":"allowed"})", "status: expected \"granted\""},
    BadCase{R"({"cmd":"answer"})", "decision: expected \"grant\" or \"deny\""},
    BadCase{R"({"cmd":"answer","decision":"wait"})", "decision: expected \"grant\" or \"deny\""},
    BadCase{R"({"cmd":"resize","id":"a","width":10})", "height: missing"},
    BadCase{R"({"cmd":"resize","id":"a","width":0,"height":10})", "width: expected an integer from 1 to 8192"},
    BadCase{R"({"cmd":"failOpen","id":"a"})", "at: missing"},
    BadCase{R"({"cmd":"failOpen","id":"a","at":"start"})", "at: expected \"input\""},
    BadCase{R"({"cmd":"failOpen","id":"a","at":"addOutput","error":"x"})", "error: only an input failure"},
    BadCase{R"({"cmd":"pause","cmd":"resume","id":"a"})", R"(repeated member "cmd")"},
    BadCase{R"({"cmd":"pause","idHex":"0g"})", "idHex: expected a string of hexadecimal"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace pavisto::platform::sim
