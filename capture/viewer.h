#pragma once
// Whom a capture serves: a stream viewer, or a snapshot request waiting for its answer. A capture
// tells each what happened in its own terms; the application puts an HTTP client behind them,
// which knows how that looks on the wire.

#include "base/shared_bytes.h"

namespace pavisto {

// Why a snapshot cannot be given, or a stream cannot start.
enum class Unavailable {
    notConnected,    // the device could not be opened, or went away while it opened
    noFrameYet,      // the capture has no frame to show
    noFrameInTime,   // no frame came while the request waited (a locked device, say)
    couldNotEncode,  // the frame could not be made into a PNG
};

class StreamViewer {
public:
    virtual ~StreamViewer() = default;

    // Gone or closed: let go of at the next frame or tick.
    virtual bool closed() const = 0;
    // Ends the viewer; does nothing once it is closed.
    virtual void close() = 0;
    // The stream starts; frames follow.
    virtual void startStream() = 0;
    // One frame of the stream as a JPEG, shared by every viewer. Dropped while the viewer's
    // previous frame is still on its way, and once it is closed, so a slow viewer costs frames,
    // not memory.
    virtual void sendFrame(const SharedBytes& jpeg) = 0;
    // No stream, and why; the viewer closes once that is said.
    virtual void unavailable(Unavailable why) = 0;
};

class SnapshotRequest {
public:
    virtual ~SnapshotRequest() = default;

    // Gone or closed: let go of at the next frame or tick.
    virtual bool closed() const = 0;
    // Ends the request unanswered; does nothing once it is closed.
    virtual void close() = 0;
    // The snapshot's PNG, shared by every request its frame answers; the request closes once it is
    // sent.
    virtual void sendSnapshot(const SharedBytes& png) = 0;
    // No snapshot, and why; the request closes once that is said.
    virtual void unavailable(Unavailable why) = 0;
};

}  // namespace pavisto
