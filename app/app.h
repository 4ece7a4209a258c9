#pragma once
// The process-wide objects, created once by start-up (or by a test) and handed to every operation.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/events.h"
#include "platform/platform.h"
#include "capture/registry.h"
#include "http/server.h"

namespace pavisto {

struct App {
    // Stream parts are made on `streamEncoding` (a pool as wide as the machine in the helper),
    // snapshot PNGs on `snapshotEncoding` (a thread of its own), devices opened on `opening`.
    App(boost::asio::io_context& work, EventChannel& events, platform::CapturePlatform& platform,
            const Clock& clock, boost::asio::any_io_executor streamEncoding,
            boost::asio::any_io_executor snapshotEncoding, boost::asio::any_io_executor opening, std::string token);

    boost::asio::io_context& work;  // the one serial queue; everything below except `events` is touched only there
    EventChannel& events;
    platform::CapturePlatform& platform;
    const Clock& clock;
    const std::string token;
    CaptureRegistry captures;
    // Requests it cannot answer alone it routes to `captures` (app/route.h).
    Server server;
};

}  // namespace pavisto
