#pragma once
// What a request line asks for: method, token, resource and device. Does no I/O.

#include <string>
#include <string_view>

namespace pavisto {

enum class Resource { stream, snapshot };

struct RequestTarget {
    // The status of the answer given before any access check ("400 Bad Request", "403 Forbidden",
    // "404 Not Found"); empty when the line asks for a resource.
    std::string_view refusal;
    Resource resource = Resource::stream;
    // The value of the first `device` query item, percent-decoded; empty when there is none.
    std::string device;

    bool operator==(const RequestTarget&) const = default;
};

// Words are separated by spaces only; the second word is the target, whose path must begin with
// "/" + token + "/". The token is compared in constant time.
RequestTarget parseRequestLine(std::string_view line, std::string_view token);

}  // namespace pavisto
