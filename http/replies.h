#pragma once
// Every answer the server gives besides a stream and a snapshot, in one table: its status line and
// its plain-text body. Whoever answers names the reply; the wording lives here.

#include <string_view>

namespace pavisto {

enum class Reply {
    badRequest,          // not a GET with a target
    forbidden,           // the token does not match
    notFound,            // no such resource
    accessNotGranted,    // the camera permission is not granted
    deviceNotConnected,  // no attached device has the id, or it cannot be opened
    noFrameYet,          // a snapshot of a capture that has no frame
    noFrameInTime,       // a snapshot that waited for a frame in vain
    couldNotEncode,      // a snapshot whose PNG could not be made
};

struct StockReply {
    std::string_view status;
    std::string_view body;
};

StockReply stockReply(Reply reply);

}  // namespace pavisto
