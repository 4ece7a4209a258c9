#pragma once
// What a request line asks for: method, token, resource and device. Does no I/O.

#include <optional>
#include <string>
#include <string_view>

#include "http/replies.h"

namespace pavisto {

enum class Resource { stream, snapshot };

// What a request asks for, once its line has been accepted.
struct Request {
    Resource resource = Resource::stream;
    // The value of the first `device` query item, percent-decoded; empty when there is none.
    std::string device;

    bool operator==(const Request&) const = default;
};

struct RequestTarget {
    // The answer given before any access check (bad request, forbidden, not found); none when the
    // line asks for a resource.
    std::optional<Reply> refusal;
    Resource resource = Resource::stream;
    // The value of the first `device` query item, percent-decoded; empty when there is none.
    std::string device;

    bool operator==(const RequestTarget&) const = default;
};

// Words are separated by spaces only; the second word is the target, whose path must begin with
// "/" + token + "/". The token is compared in constant time.
RequestTarget parseRequestLine(std::string_view line, std::string_view token);

}  // namespace pavisto
