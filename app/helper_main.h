#pragma once
// What each program's main calls: the helper, run on the platform its program names.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/platform.h"

namespace pavisto {

// Opens the program's platform on `work`, the queue that owns all program state. What it throws
// stops start-up with its message.
using PlatformOpener = std::unique_ptr<platform::CapturePlatform> (*)(boost::asio::any_io_executor work);

// Never returns: the end of standard input, or a failed start, ends the process.
[[noreturn]] void runHelper(PlatformOpener openPlatform);

}  // namespace pavisto
