// tavimo-pavisto on this machine, started as its parent starts it.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/helper_process.h"

namespace pavisto::testing {
namespace {

bool machineHasVideoDevices() {
    std::error_code error;
    return std::filesystem::exists("/sys/class/video4linux", error) &&
           !std::filesystem::is_empty("/sys/class/video4linux", error);
}

TEST(Process, WithoutVideoDevicesTheHelperIsReadyWithAnEmptyList) {
    if (machineHasVideoDevices()) GTEST_SKIP() << "this machine has video devices";
    HelperProcess helper(HelperProcess::Options::ofProgram("tavimo-pavisto"));

    // The permission line comes from start-up, ready and devices from the work queue: any order.
    auto start = helper.readStart(std::chrono::seconds(10));
    ASSERT_TRUE(start.complete()) << helper.errorText();
    EXPECT_EQ(start.permission["status"], "granted");
    EXPECT_TRUE(start.ready["port"].is_number_integer());
    EXPECT_EQ(start.ready["token"].get<std::string>().size(), 48u);
    EXPECT_EQ(start.devices["devices"], nlohmann::json::array());

    helper.writeInput("list\n");
    const auto listed = helper.waitFor("devices");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["devices"], nlohmann::json::array());

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
    // Where no PipeWire daemon shows a camera, the only word on standard error is the choice.
    EXPECT_EQ(helper.errorText(), "[pavisto] cameras through V4L2\n");
}

}  // namespace
}  // namespace pavisto::testing
