// The simulated platform a program opens: the default device without PAVISTO_SIM, the scenario with it, and a clear
// refusal of a bad one.

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/sim/sim_platform.h"
#include "support/temp_fifo.h"
#include "support/work_thread.h"

namespace pavisto::platform {
namespace {

using pavisto::testing::TempFifo;
using pavisto::testing::WorkThread;

// The variable belongs to the whole process, so the destructor removes it after each test, even
// one that an ASSERT ended early. Otherwise a scenario could leak into the next test.
class SimOpenPlatform : public ::testing::Test {
protected:
    ~SimOpenPlatform() override { ::unsetenv("PAVISTO_SIM"); }

    // Reads the list on work, the thread the platform was given an executor for.
    std::vector<DeviceInfo> devicesOf(CapturePlatform& platform) {
        return work.run([&] { return platform.devices(); });
    }

    WorkThread work;
};

// The variable is removed first, since the shell that runs the tests may have set it.
TEST_F(SimOpenPlatform, WithoutScenarioOffersOneGrantedScreen) {
    ::unsetenv("PAVISTO_SIM");
    auto platform = sim::openPlatform(work.io.get_executor());
    auto devices = devicesOf(*platform);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "sim-0");
    EXPECT_EQ(devices[0].name, "Simulated Screen");
    EXPECT_EQ(devices[0].model, "Simulator1,1");
    EXPECT_EQ(platform->authorizationStatus(), authorized);
    EXPECT_EQ(platform->allowScreenCaptureDevices(), 0);
}

TEST_F(SimOpenPlatform, TakesTheScenarioFromTheEnvironment) {
    TempFifo fifo;
    // The raw string stops just inside the quotes of "control", the FIFO's path is inserted, and
    // the second raw string closes the quotes and the object.
    const std::string scenario = R"({"devices":[{"id":"x","nameHex":"ff","model":"M"},{"id":"y"}],
        "permission":"undetermined","allowStatus":-1,"control":")" + fifo.path + R"("})";
    ::setenv("PAVISTO_SIM", scenario.c_str(), 1);
    auto platform = sim::openPlatform(work.io.get_executor());
    auto devices = devicesOf(*platform);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, "x");
    // "ff" in nameHex becomes the single byte 0xFF. That is not valid UTF-8, so names must pass
    // through as raw bytes.
    EXPECT_EQ(devices[0].name, "\xff");
    EXPECT_EQ(devices[1].id, "y");
    EXPECT_EQ(platform->authorizationStatus(), notDetermined);
    EXPECT_EQ(platform->allowScreenCaptureDevices(), -1);
}

TEST_F(SimOpenPlatform, RefusesABadScenarioSayingWhy) {
    // Each reason is the required beginning of the message: a field is named by its path, as in
    // devices[0].fps, and the system's error text may go on after "No such file".
    for (const auto& [scenario, reason] : std::vector<std::pair<std::string, std::string>>{
             {R"({"devices":[{"id":"x","fps":0}]})", "PAVISTO_SIM: devices[0].fps: expected an integer"},
             {R"({"control":"/nonexistent/fifo"})", "PAVISTO_SIM: control FIFO \"/nonexistent/fifo\": No such file"},
             {"", "PAVISTO_SIM: not valid JSON"}}) {
        ::setenv("PAVISTO_SIM", scenario.c_str(), 1);
        try {
            sim::openPlatform(work.io.get_executor());
            ADD_FAILURE() << "accepted " << scenario;
        } catch (const std::runtime_error& e) {
            // rfind with position 0 matches only at the start, so the message has to begin with
            // the reason.
            EXPECT_EQ(std::string(e.what()).rfind(reason, 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace pavisto::platform
