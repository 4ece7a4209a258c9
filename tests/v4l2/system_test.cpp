// The backend on this machine's own udev and device nodes, whatever they hold.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/platform.h"
#include "platform/v4l2/v4l2_platform.h"
#include "base/utf8.h"

namespace pavisto::platform {
namespace {

TEST(System, DiscoveryAndWatchingWorkOnTheRealSystem) {
    boost::asio::io_context work;
    auto platform = v4l2::openPlatform(work.get_executor());
    EXPECT_EQ(platform->allowScreenCaptureDevices(), 0);
    for (const DeviceInfo& device : platform->devices()) {
        for (const std::string* text : {&device.id, &device.name, &device.model}) {
            EXPECT_FALSE(text->empty());
            EXPECT_EQ(validUtf8(*text), *text);
        }
    }
    const int status = platform->authorizationStatus();
    EXPECT_TRUE(status == authorized || status == denied) << status;
    // The watcher thread starts, sleeps in poll, and is woken and joined when the platform goes.
    platform->observeDevices([] {}, [](std::optional<std::string>) {});
    work.poll();
    platform.reset();
}

}  // namespace
}  // namespace pavisto::platform
