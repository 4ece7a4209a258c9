/*
 * Builds HTTP response text in memory and sends nothing itself; a body's length is written as
 * given, so it must equal the bytes that follow the head.
 */
#include "http/wire.h"

#include <charconv>
#include <memory>

namespace pavisto {

namespace {

void appendLength(std::string& out, std::size_t length) {
    // A 64-bit length has at most 20 decimal digits, so the conversion fits and its error code
    // needs no check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    out.append(digits, end);
}

}  // namespace

std::string plainResponseHead(std::string_view status, std::string_view type, std::size_t length) {
    std::string out;
    // The fixed text takes 91 bytes, which leaves room for a five-digit length; a longer one only
    // makes the string grow.
    out.reserve(96 + status.size() + type.size());
    out.append("HTTP/1.1 ").append(status).append("\r\n");
    out.append("Content-Type: ").append(type).append("\r\n");
    out.append("Content-Length: ");
    appendLength(out, length);
    out.append("\r\n");
    out.append("Cache-Control: no-store\r\n");
    out.append("Connection: close\r\n");
    out.append("\r\n");
    return out;
}

std::string plainResponse(std::string_view status, std::string_view type, std::string_view body) {
    std::string out = plainResponseHead(status, type, body.size());
    out.append(body);
    return out;
}

std::string partHead(std::size_t length) {
    std::string head;
    head.reserve(64);
    head.append("Content-Type: image/jpeg\r\n");
    head.append("Content-Length: ");
    appendLength(head, length);
    head.append("\r\n\r\n");
    return head;
}

}  // namespace pavisto
