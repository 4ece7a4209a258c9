#pragma once
// Someone a capture serves: a stream viewer, or a snapshot request waiting for its answer. The
// application puts an HTTP client behind each; a capture knows nothing of the wire.

#include <string_view>

#include "base/shared_bytes.h"

namespace pavisto {

class Viewer {
public:
    virtual ~Viewer() = default;

    // Gone or closed: dropped from the capture at the next frame or tick.
    virtual bool closed() const = 0;
    // Ends the viewer; does nothing once it is closed.
    virtual void close() = 0;

    // The head of a stream, once, before any part.
    virtual void startStream() = 0;
    // One part of the stream. Dropped while the viewer's previous part is still on its way, and
    // once it is closed, so a slow viewer costs frames, not memory.
    virtual void sendPart(const SharedBytes& part) = 0;

    // One plain answer; the viewer closes once it has been sent.
    virtual void respond(std::string_view status, std::string_view type, std::string_view body) = 0;
    // The same with a body several answers share (one frame's PNG), sent without a copy.
    virtual void respondShared(std::string_view status, std::string_view type, const SharedBytes& body) = 0;
};

}  // namespace pavisto
