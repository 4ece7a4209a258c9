/*
 * Gathers received bytes until a first line is complete or reading must stop.
 */
#include "http/request_head.h"

namespace pavisto {

RequestHead::Next RequestHead::take(std::string_view bytes, bool isComplete, bool failed) {
    buffer_.append(bytes);
    const std::size_t at = std::string_view(buffer_).find("\r\n", searchFrom_);
    if (at != std::string_view::npos) {
        lineEnd_ = at;
        return Next::route;
    }
    // After "GET\r" the next search starts at 3, so a "\n" arriving alone still completes the
    // pair.
    if (!buffer_.empty()) searchFrom_ = buffer_.size() - 1;
    if (isComplete || failed || buffer_.size() > headLimit) return Next::giveUp;
    return Next::readMore;
}

}  // namespace pavisto
