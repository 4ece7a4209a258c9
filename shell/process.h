#pragma once
// The process-wide objects, created once by start-up (or by a test) and handed to every operation.

#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "capture/platform/platform.h"
#include "base/events.h"

namespace pavisto {

class Capture;
class Imaging;

struct Process {
    boost::asio::io_context& work;  // the one serial queue; everything below except `events` is touched only there
    EventChannel& events;
    platform::CapturePlatform& platform;
    const Clock& clock;
    Imaging& imaging;
    std::string token;
    std::map<std::string, std::shared_ptr<Capture>> captures;
};

}  // namespace pavisto
