#include "http/wire.h"

#include <charconv>
#include <memory>

namespace pavisto {

namespace {

void appendLength(std::string& out, std::size_t length) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    out.append(digits, end);
}

}  // namespace

std::string plainResponseHead(std::string_view status, std::string_view type, std::size_t length) {
    std::string out;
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

SharedBytes streamPart(std::string_view jpeg) {
    auto part = std::make_shared<std::string>();
    part->reserve(64 + jpeg.size());
    part->append("Content-Type: image/jpeg\r\n");
    part->append("Content-Length: ");
    appendLength(*part, jpeg.size());
    part->append("\r\n\r\n");
    part->append(jpeg);
    part->append("\r\n--frame\r\n");
    return part;
}

}  // namespace pavisto
