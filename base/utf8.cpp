#include "base/utf8.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace pavisto {

std::string validUtf8(std::string_view bytes) {
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(bytes);
    // The JSON serialiser's replacing mode does the decoding; reading its output back undoes the
    // escaping and leaves the repaired text.
    const nlohmann::json text = std::string(bytes);
    const std::string repaired = text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(repaired).get<std::string>();
}

}  // namespace pavisto
