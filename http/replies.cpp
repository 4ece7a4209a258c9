/*
 * Maps each Reply to a status line and body made of string literals, so the returned views stay
 * valid for the whole run.
 */
#include "http/replies.h"

namespace pavisto {

StockReply stockReply(Reply reply) {
    switch (reply) {
    case Reply::badRequest: return {"400 Bad Request", ""};
    case Reply::forbidden: return {"403 Forbidden", ""};
    case Reply::notFound: return {"404 Not Found", ""};
    case Reply::accessNotGranted: return {"403 Forbidden", "camera access not granted"};
    case Reply::deviceNotConnected: return {"404 Not Found", "device not connected"};
    case Reply::noFrameYet: return {"503 Service Unavailable", "no frame yet"};
    case Reply::noFrameInTime: return {"503 Service Unavailable", "no frame \xe2\x80\x94 is the device unlocked?"};
    case Reply::couldNotEncode: return {"500 Internal Server Error", "could not encode"};
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // about an unhandled one.
    return {"500 Internal Server Error", ""};
}

}  // namespace pavisto
