// The PAVISTO_SIM scenario: what each member sets, and the message each kind of mistake gets.

#include <string>

#include <gtest/gtest.h>

#include "platform/sim/scenario.h"

namespace pavisto::platform::sim {
namespace {
// Its own, as command_test.cpp has cases of the same names and the two are compiled as one.
namespace scenario {

// DeviceSpec is filled by position, so the arguments keep the order of its members. Two swapped
// ints would still compile and only show up as unequal scenarios.
DeviceSpec device(std::string id, std::string name, std::string model, int width, int height, int fps) {
    return {std::move(id), std::move(name), std::move(model), width, height, fps};
}

// Starts from a default Scenario and lets `change` overwrite parts of it, so a row states only
// what its JSON sets. Members it leaves alone are still compared, against the defaults.
Scenario with(auto change) {
    Scenario scenario;
    change(scenario);
    return scenario;
}

struct GoodCase {
    const char* what;
    std::string json;
    Scenario expected;
};

// One test per table row; the row arrives through GetParam().
class GoodScenario : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodScenario, SetsWhatItSays) {
    // The generated test names carry only a number, so the trace puts the row's description into a
    // failure message.
    SCOPED_TRACE(GetParam().what);
    // Compares the whole Scenario, so a parser that sets the right member but also disturbs
    // another one fails too. A ScenarioError thrown here is not caught and fails the test.
    EXPECT_EQ(parseScenario(GetParam().json), GetParam().expected);
}

// Tests are named by position, Case0, Case1 and so on, so a row inserted in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Table, GoodScenario, ::testing::Values(
    GoodCase{"empty object keeps the defaults", "{}",
             with([](Scenario& s) {
                 // Spells the defaults out instead of expecting Scenario{}: rows that start from a
                 // default object would silently follow a changed default, while this one fails.
                 s.devices = {device("sim-0", "Simulated Screen", "Simulator1,1", 1179, 2556, 30)};
                 s.permission = authorized;
                 s.access = AccessAnswer::grant;
                 s.allowStatus = 0;
                 // A scenario that names no control path has an empty optional here, not an empty
                 // string; an empty string in the JSON is an error in the other table.
                 s.control.reset();
             })},
    GoodCase{"every member",
             R"({"devices":[{"id":"a","name":"Alpha","model":"iPad8,1","width":640,"height":480,"fps":60},
                            {"id":"b","name":"Beta","model":"iPhone1,1","width":1,"height":8192,"fps":1}],
                 "permission":"undetermined","access":"wait","allowStatus":-17,"control":"/tmp/ctl"})",
             with([](Scenario& s) {
                 // The second device sits on the edges of the accepted ranges: width 1 and fps 1
                 // are the smallest values, height 8192 the largest. Two entries also show that
                 // the order of the array is kept.
                 s.devices = {device("a", "Alpha", "iPad8,1", 640, 480, 60),
                              device("b", "Beta", "iPhone1,1", 1, 8192, 1)};
                 // The JSON word is "undetermined" although the constant is notDetermined.
                 s.permission = notDetermined;
                 s.access = AccessAnswer::wait;
                 s.allowStatus = -17;
                 s.control = "/tmp/ctl";
             })},
    GoodCase{"a device with only an id gets the default rest", R"({"devices":[{"id":"x"}]})",
             with([](Scenario& s) { s.devices = {device("x", "Simulated Screen", "Simulator1,1", 1179, 2556, 30)}; })},
    GoodCase{"no devices at all", R"({"devices":[]})", with([](Scenario& s) { s.devices.clear(); })},
    GoodCase{"empty strings are kept", R"({"devices":[{"id":"","name":"","model":""}]})",
             with([](Scenario& s) { s.devices = {device("", "", "", 1179, 2556, 30)}; })},
    GoodCase{"raw bytes, any case, including invalid UTF-8",
             R"({"devices":[{"idHex":"c3A9","nameHex":"ff41","modelHex":""}]})",
             with([](Scenario& s) { s.devices = {device("\xc3\xa9", "\xff" "A", "", 1179, 2556, 30)}; })},
    GoodCase{"granted", R"({"permission":"granted"})", with([](Scenario& s) { s.permission = authorized; })},
    GoodCase{"denied", R"({"permission":"denied"})", with([](Scenario& s) { s.permission = denied; })},
    GoodCase{"restricted", R"({"permission":"restricted"})", with([](Scenario& s) { s.permission = restricted; })},
    GoodCase{"a raw status outside the known four", R"({"permission":7})", with([](Scenario& s) { s.permission = 7; })},
    GoodCase{"a negative raw status", R"({"permission":-2147483648})",
             with([](Scenario& s) { s.permission = -2147483647 - 1; })},
    GoodCase{"deny", R"({"access":"deny"})", with([](Scenario& s) { s.access = AccessAnswer::deny; })},
    GoodCase{"largest allow status", R"({"allowStatus":2147483647})",
             with([](Scenario& s) { s.allowStatus = 2147483647; })},
    GoodCase{"whitespace around", " \n{ } \t", Scenario{}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

struct BadCase {
    // A std::string because the last row builds its text at run time, with a value of 70000
    // characters to pass the limit of 65536 bytes.
    std::string json;
    std::string message;  // what the error must say
};

class BadScenario : public ::testing::TestWithParam<BadCase> {};

// Passes only when parseScenario throws ScenarioError with the expected text in it. An exception
// of another type leaves the try block uncaught and fails the test.
TEST_P(BadScenario, IsRefusedWithTheReason) {
    try {
        parseScenario(GetParam().json);
        // Reached only when the text was accepted; without this line such a row would pass
        // unnoticed.
        ADD_FAILURE() << "accepted: " << GetParam().json;
    } catch (const ScenarioError& e) {
        // Looks for a substring, so a row may give just the part that matters: "devices[0].width:
        // expected an integer" also matches a message that goes on with the range.
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos)
            << "message: " << e.what();
    }
}

// Range rows sit one step outside the limit, such as 0 and 8193 for a size from 1 to 8192, or
// 2147483648 for a 32-bit status. The fps of 18446744073709551615 is the largest unsigned 64-bit
// number, which must not wrap to -1 or be cut to a small value. A permission of 3.0 is refused
// although its value is whole, because a raw status has to be written as an integer.
INSTANTIATE_TEST_SUITE_P(Table, BadScenario, ::testing::Values(
    BadCase{"", "not valid JSON"},
    BadCase{"{", "not valid JSON"},
    BadCase{"{} {}", "not valid JSON"},
    BadCase{"{\"devices\":[{\"id\":\"\xff\"}]}", "not valid JSON"},
    BadCase{"[]", "top level: expected an object"},
    BadCase{"null", "top level: expected an object"},
    BadCase{R"({"device":[]})", R"(top level: unknown member "device")"},
    BadCase{R"({"devices":[{"id":"a","colour":1}]})", R"(devices[0]: unknown member "colour")"},
    BadCase{R"({"access":"grant","access":"deny"})", R"(repeated member "access")"},
    BadCase{R"({"devices":[{"id":"a","id":"b"}]})", R"(repeated member "id")"},
    BadCase{R"({"devices":{}})", "devices: expected an array"},
    BadCase{R"({"devices":[{"id":"a"},7]})", "devices[1]: expected an object"},
    BadCase{R"({"devices":[{"name":"a"}]})", "devices[0].id: missing"},
    BadCase{R"({"devices":[{"id":5}]})", "devices[0].id: expected a string"},
    BadCase{R"({"devices":[{"id":"a","idHex":"61"}]})", "devices[0].id: give id or idHex, not both"},
    BadCase{R"({"devices":[{"id":"a","nameHex":"abc"}]})", "devices[0].nameHex: expected a string of hexadecimal"},
    BadCase{R"({"devices":[{"id":"a","modelHex":"zz"}]})", "devices[0].modelHex: expected a string of hexadecimal"},
    BadCase{R"({"devices":[{"id":"a","nameHex":12}]})", "devices[0].nameHex: expected a string of hexadecimal"},
    BadCase{R"({"devices":[{"id":"a","width":0}]})", "devices[0].width: expected an integer from 1 to 8192"},
    BadCase{R"({"devices":[{"id":"a","height":8193}]})", "devices[0].height: expected an integer from 1 to 8192"},
    BadCase{R"({"devices":[{"id":"a","width":640.5}]})", "devices[0].width: expected an integer"},
    BadCase{R"({"devices":[{"id":"a","width":"640"}]})", "devices[0].width: expected an integer"},
    BadCase{R"({"devices":[{"id":"a","fps":0}]})", "devices[0].fps: expected an integer from 1 to 240"},
    BadCase{R"({"devices":[{"id":"a","fps":241}]})", "devices[0].fps: expected an integer from 1 to 240"},
    BadCase{R"({"devices":[{"id":"a","fps":18446744073709551615}]})", "devices[0].fps: expected an integer"},
    BadCase{R"({"permission":"yes"})", "permission: expected \"granted\""},
    BadCase{R"({"permission":3.0})", "permission: expected \"granted\""},
    BadCase{R"({"permission":2147483648})", "permission: expected \"granted\""},
    BadCase{R"({"permission":true})", "permission: expected \"granted\""},
    BadCase{R"({"access":"maybe"})", "access: expected \"grant\", \"deny\" or \"wait\""},
    BadCase{R"({"access":1})", "access: expected a string"},
    BadCase{R"({"allowStatus":2147483648})", "allowStatus: expected an integer from -2147483648 to 2147483647"},
    BadCase{R"({"allowStatus":-2147483649})", "allowStatus: expected an integer"},
    BadCase{R"({"allowStatus":"-1"})", "allowStatus: expected an integer"},
    BadCase{R"({"control":""})", "control: expected the path of a FIFO"},
    BadCase{R"({"control":"a\u0000b"})", "control: expected the path of a FIFO"},
    BadCase{R"({"control":["/tmp/x"]})", "control: expected a string"},
    BadCase{R"({"x":[[[[[[[[[[]]]]]]]]]]})", "nested more than"},
    BadCase{"{\"control\":\"" + std::string(70000, 'a') + "\"}", "longer than 65536 bytes"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace scenario
}  // namespace
}  // namespace pavisto::platform::sim
