#pragma once
// What every capture reaches beyond its own device, handed over by the application.

#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "base/events.h"
#include "base/shared_bytes.h"

namespace pavisto {

struct CaptureContext {
    // The work queue: frames are delivered there, and every capture is used only there.
    boost::asio::any_io_executor work;
    // Where stream JPEGs are made: a pool as wide as the machine, shared by every capture.
    boost::asio::any_io_executor streamEncoding;
    // Where snapshot PNGs are encoded: a thread of their own, so the work queue keeps streaming.
    boost::asio::any_io_executor snapshotEncoding;
    // Where devices are opened: a camera or its daemon may take seconds to answer, and the work
    // queue must not wait for it.
    boost::asio::any_io_executor opening;
    EventChannel& events;
    const Clock& clock;
};

}  // namespace pavisto
