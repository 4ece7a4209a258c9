#pragma once
// The product's platform on Linux, chosen once at start from what the system shows.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/platform.h"

namespace pavisto::platform {

// In Flatpak's sandbox, the camera portal's cameras or none; elsewhere PipeWire's camera nodes
// where the session's daemon shows one, else V4L2's. `work` owns all program state.
std::unique_ptr<CapturePlatform> chooseLinuxPlatform(boost::asio::any_io_executor work);

}  // namespace pavisto::platform
