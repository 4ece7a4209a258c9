#pragma once
// The head buffer of one connection, until its request line is complete. Does no I/O.

#include <cstddef>
#include <string>
#include <string_view>

namespace pavisto {

// Every receive asks for 1 to this many bytes.
inline constexpr std::size_t receiveMaximum = 8192;
// Reading for the request line goes on only while the buffer holds at most this many bytes.
inline constexpr std::size_t headLimit = 16384;

class RequestHead {
public:
    enum class Next { readMore, route, giveUp };

    // Appends one receive's bytes, then decides: a CR LF anywhere in the buffer routes, whatever
    // else the receive reported; otherwise the end of input, an error or a buffer past the limit
    // give up.
    Next take(std::string_view bytes, bool isComplete, bool failed);
    // The bytes before the first CR LF, once take() has answered route.
    std::string_view line() const { return std::string_view(buffer_).substr(0, lineEnd_); }
    std::size_t size() const { return buffer_.size(); }

private:
    std::string buffer_;
    // No CR LF begins before this offset, so each receive scans only what is new (and the byte
    // before it, which may be the CR).
    std::size_t searchFrom_ = 0;
    std::size_t lineEnd_ = 0;
};

}  // namespace pavisto
