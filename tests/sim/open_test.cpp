// Opening a device: scripted failures at each step apply to the next opening only, and
// sessions take only BGRA outputs.

#include <gtest/gtest.h>

#include "platform/sim/sim_platform.h"
#include "support/work_thread.h"

namespace pavisto::platform::sim {
namespace {

using pavisto::testing::WorkThread;

// How far an opening got, following the program's order of steps.
struct Opening {
    std::string inputError;  // set when makeInput failed
    bool inputAccepted = false;
    bool outputAccepted = false;
};

// Stops at the first refused step, so flags for steps not reached stay false. The output is only
// asked about, not added, and the session ends with the function, so every opening starts from a
// new one.
Opening open(SimPlatform& platform, const std::string& id) {
    Opening opening;
    InputResult input = platform.makeInput(DeviceInfo{id, "", ""});
    // A null input marks the failure; errorDescription is read just in that case.
    if (!input.input) {
        opening.inputError = input.errorDescription;
        return opening;
    }
    auto session = platform.makeSession();
    opening.inputAccepted = session->canAddInput(*input.input);
    if (!opening.inputAccepted) return opening;
    session->addInput(std::move(input.input));
    opening.outputAccepted = session->canAddOutput(*std::make_shared<VideoOutput>());
    return opening;
}

class OpenTest : public ::testing::Test {
protected:
    // Runs the whole opening as one job on work, so its steps are not interleaved with other work.
    Opening openOnWork(const std::string& id) {
        return work.run([&] { return open(platform, id); });
    }

    WorkThread work;
    SimPlatform platform{work.io.get_executor(), [] {
        Scenario s;
        s.devices = {DeviceSpec{.id = "a"}, DeviceSpec{.id = "b"}};
        return s;
    }()};
};

// Pairs a scripted failure with the furthest point the opening should reach.
struct FailureCase {
    OpenFailure failure;
    Opening expected;
};

class ScriptedFailure : public OpenTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ScriptedFailure, FailsTheNextOpeningOnlyAndOnlyForItsDevice) {
    const auto& [failure, expected] = GetParam();
    platform.failNextOpen("a", failure);
    // "b" is opened while the script for "a" is still pending. The opening of "a" that follows
    // must then fail, which shows that "b" did not use the script up.
    Opening other = openOnWork("b");
    EXPECT_TRUE(other.outputAccepted) << "another device is unaffected";

    Opening failed = openOnWork("a");
    EXPECT_EQ(failed.inputError, expected.inputError);
    EXPECT_EQ(failed.inputAccepted, expected.inputAccepted);
    EXPECT_EQ(failed.outputAccepted, expected.outputAccepted);

    // The script was consumed by the failed opening, so the same device now opens fully.
    Opening again = openOnWork("a");
    EXPECT_EQ(again.inputError, "");
    EXPECT_TRUE(again.outputAccepted);
}

// The later the failing step, the more succeeds before it: a failure at addInput leaves no error
// text because makeInput worked, and one at addOutput leaves inputAccepted true. The bytes ff fe
// check that error text is passed on unchanged.
INSTANTIATE_TEST_SUITE_P(Table, ScriptedFailure, ::testing::Values(
    FailureCase{{OpenStep::input, "Device is busy"}, {"Device is busy", false, false}},
    FailureCase{{OpenStep::input, "\xff\xfe"}, {"\xff\xfe", false, false}},
    FailureCase{{OpenStep::addInput, {}}, {"", false, false}},
    FailureCase{{OpenStep::addOutput, {}}, {"", true, false}}));

TEST_F(OpenTest, ScriptedByCommandLineAsWell) {
    platform.control(R"({"cmd":"failOpen","id":"b","at":"input","error":"Cannot use Simulated Screen"})");
    // The first opening uses the script up, so the second succeeds.
    EXPECT_EQ(openOnWork("b").inputError, "Cannot use Simulated Screen");
    EXPECT_EQ(openOnWork("b").inputError, "");
}

TEST_F(OpenTest, LaterScriptReplacesAnUnusedOne) {
    platform.failNextOpen("a", {OpenStep::input, "first"});
    // One script is kept per device. If they queued up instead, the next opening would report
    // "first" and the one after it would fail at the output.
    platform.failNextOpen("a", {OpenStep::addOutput, {}});
    Opening opening = openOnWork("a");
    EXPECT_EQ(opening.inputError, "");
    EXPECT_FALSE(opening.outputAccepted);
    EXPECT_TRUE(openOnWork("a").outputAccepted);
}

TEST_F(OpenTest, DeviceNotAttachedCannotBeOpenedAndKeepsItsScript) {
    // A script may name a device that is not attached. The refused opening reports the missing
    // device and leaves the script in place, so it takes effect once "c" is plugged in.
    platform.failNextOpen("c", {OpenStep::input, "scripted"});
    EXPECT_EQ(openOnWork("c").inputError, "device not attached");
    platform.unplug("a");
    EXPECT_EQ(openOnWork("a").inputError, "device not attached");
    platform.plug(DeviceSpec{.id = "c"});
    EXPECT_EQ(openOnWork("c").inputError, "scripted");
}

TEST_F(OpenTest, SessionTakesOneSimInputAndOneBgraOutput) {
    work.run([&] {
        auto session = platform.makeSession();
        // A local type derived straight from DeviceInput stands for an input that this platform
        // did not make.
        struct ForeignInput : DeviceInput {};
        EXPECT_FALSE(session->canAddInput(ForeignInput{}));

        auto output = std::make_shared<VideoOutput>();
        output->setVideoSettings(0x34323076);  // '420v'
        EXPECT_FALSE(session->canAddOutput(*output));
        output->setVideoSettings(VideoOutput::pixelFormatBGRA);
        EXPECT_TRUE(session->canAddOutput(*output));

        // Both inputs are made before either is added, so the later refusal of the second one
        // comes from the session being full and not from makeInput.
        auto first = platform.makeInput(DeviceInfo{"a", "", ""});
        auto second = platform.makeInput(DeviceInfo{"b", "", ""});
        ASSERT_TRUE(first.input && second.input);
        EXPECT_TRUE(session->canAddInput(*first.input));
        session->addInput(std::move(first.input));
        EXPECT_FALSE(session->canAddInput(*second.input));
        session->addOutput(output);
        EXPECT_FALSE(session->canAddOutput(*std::make_shared<VideoOutput>()));
    });
}

}  // namespace
}  // namespace pavisto::platform::sim
