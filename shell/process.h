#pragma once
// The process-wide objects, created once by start-up (or by a test) and handed to every operation.

#include <string>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/events.h"
#include "capture/platform/platform.h"
#include "capture/registry.h"

namespace pavisto {

struct Process {
    Process(boost::asio::io_context& work, EventChannel& events, platform::CapturePlatform& platform,
            const Clock& clock, Imaging& imaging, std::string token);

    boost::asio::io_context& work;  // the one serial queue; everything below except `events` is touched only there
    EventChannel& events;
    platform::CapturePlatform& platform;
    const Clock& clock;
    const std::string token;
    CaptureRegistry captures;
};

}  // namespace pavisto
