// tavimo-pavisto on this machine, started as its parent starts it.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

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
    HelperProcess::Options options;
    options.program = "tavimo-pavisto";
    HelperProcess helper(options);

    // The permission line comes from start-up, ready and devices from the work queue: any order.
    std::map<std::string, nlohmann::json> first;
    while (first.size() < 3) {
        const auto event = helper.nextEvent(std::chrono::seconds(10));
        ASSERT_TRUE(event) << "events so far: " << first.size() << "; " << helper.errorText();
        first.emplace((*event)["event"].get<std::string>(), *event);
    }
    EXPECT_EQ(first["permission"]["status"], "granted");
    EXPECT_TRUE(first["ready"]["port"].is_number_integer());
    EXPECT_EQ(first["ready"]["token"].get<std::string>().size(), 48u);
    EXPECT_EQ(first["devices"]["devices"], nlohmann::json::array());

    helper.writeInput("list\n");
    const auto listed = helper.waitFor("devices");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["devices"], nlohmann::json::array());

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(std::chrono::seconds(5)), 0);
    EXPECT_EQ(helper.errorText(), "");
}

}  // namespace
}  // namespace pavisto::testing
