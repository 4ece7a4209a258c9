// The backend on the real system, apart from the rest so that tests can run it on fakes.

#include "platform/v4l2/v4l2_platform.h"

namespace pavisto::platform::v4l2 {

std::unique_ptr<CapturePlatform> openPlatform(boost::asio::any_io_executor work) {
    return std::make_unique<V4l2Platform>(std::move(work), systemDeviceIo(), makeLibudevDirectory());
}

}  // namespace pavisto::platform::v4l2
