#pragma once
// Every byte the HTTP server writes.

#include <string>
#include <string_view>

#include "http/connection.h"

namespace pavisto {

// The head of a Motion-JPEG stream, 129 bytes, ending with the first boundary line.
inline constexpr std::string_view streamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: close\r\n"
    "\r\n"
    "--frame\r\n";

// Status line, Content-Type, Content-Length, Cache-Control, Connection, blank line, body.
std::string plainResponse(std::string_view status, std::string_view type, std::string_view body);
// The same without the body, for a body of `length` bytes sent after it.
std::string plainResponseHead(std::string_view status, std::string_view type, std::size_t length);
// A stream part is its head (two headers for a JPEG of `length` bytes), the JPEG, and partTail,
// the boundary line that opens the next part; they go out as one gathered write.
std::string partHead(std::size_t length);
inline constexpr std::string_view partTail = "\r\n--frame\r\n";

}  // namespace pavisto
