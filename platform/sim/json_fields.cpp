/*
 * Parses JSON text under tight limits and turns its objects into checked values. parseStrictJson()
 * builds the document, then an ObjectReader wraps one object in it and notes the keys it is asked
 * for, so that a closing finish() can name a member nobody requested. readDevice() shows the full
 * course: ask for the members, keep defaults for absent ones, then finish. Errors are thrown as
 * ScenarioError, and those about a member begin with its path.
 */
#include "platform/sim/json_fields.h"

#include <algorithm>
#include <set>

#include "platform/sim/sim_log.h"

namespace pavisto::platform::sim {

namespace {

// Our documents nest three levels at most; anything deeper is a mistake, not a scenario.
constexpr int maxDepth = 8;

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is what a person needs.
std::string withoutExceptionTag(const char* what) {
    std::string_view text(what);
    // Text without the leading tag, or without the closing "] ", is returned whole.
    if (!text.empty() && text.front() == '[') {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// Returns 0 to 15 for a digit of either case, and -1 for other characters, which decodeHex() takes
// as failure.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, high half first: "4a6F" gives 4*16+10 = 74 and 6*16+15 = 111, the
// bytes of "Jo". An odd length or a character that is not a hex digit gives nullopt, never a
// partial result.
std::optional<std::string> decodeHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hexDigit(hex[i]);
        int low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

}  // namespace

Json parseStrictJson(std::string_view text) {
    if (text.size() > maxScenarioBytes) {
        throw ScenarioError("longer than " + std::to_string(maxScenarioBytes) + " bytes");
    }
    // A stack with one key set per object still open. The same key may appear in an outer and an
    // inner object, but {"a":1,"a":2} is refused, where the library would accept it and keep one
    // value. Arrays push nothing, since they have no keys.
    std::vector<std::set<std::string>> openObjects;
    auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // The outermost container arrives with depth 0, so depths 0 to 7 pass and a ninth
                // level is refused.
                if (depth >= maxDepth) throw ScenarioError("nested more than " + std::to_string(maxDepth) + " levels deep");
                if (event == Json::parse_event_t::object_start) openObjects.emplace_back();
                break;
            case Json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!openObjects.back().insert(key).second) throw ScenarioError("repeated member " + jsonQuoted(key));
                break;
            }
            case Json::parse_event_t::object_end:
                openObjects.pop_back();
                break;
            default:
                break;
        }
        // True keeps the value in the document; the callback only checks and filters nothing out.
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), check);
    } catch (const Json::exception& e) {
        throw ScenarioError("not valid JSON: " + withoutExceptionTag(e.what()));
    }
}

// Keeps a reference to `value`, not a copy, so the JSON document must outlive the reader.
ObjectReader::ObjectReader(const Json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) throw ScenarioError((path_.empty() ? std::string("top level") : path_) + ": expected an object");
}

const Json* ObjectReader::find(std::string_view key) {
    // Noted even when the member is absent, so that finish() can list it among the known ones.
    asked_.emplace_back(key);
    auto it = value_.find(std::string(key));
    return it == value_.end() ? nullptr : &*it;
}

std::optional<std::string> ObjectReader::string(std::string_view key) {
    const Json* member = find(key);
    if (!member) return std::nullopt;
    if (!member->is_string()) fail(key, "expected a string");
    return member->get<std::string>();
}

// Both spellings are looked up before any check, so finish() accepts either one. Having both is an
// error, because neither could be preferred over the other.
std::optional<std::string> ObjectReader::bytes(std::string_view key) {
    std::string hexKey = std::string(key) + "Hex";
    const Json* text = find(key);
    const Json* hex = find(hexKey);
    if (text && hex) fail(key, "give " + std::string(key) + " or " + hexKey + ", not both");
    if (text) {
        if (!text->is_string()) fail(key, "expected a string");
        return text->get<std::string>();
    }
    if (!hex) return std::nullopt;
    std::optional<std::string> decoded;
    // A member that is not a string leaves `decoded` empty and so gets the same error as bad
    // digits.
    if (hex->is_string()) decoded = decodeHex(hex->get_ref<const std::string&>());
    if (!decoded) fail(hexKey, "expected a string of hexadecimal digit pairs");
    return decoded;
}

std::optional<std::int64_t> ObjectReader::integer(std::string_view key, std::int64_t min, std::int64_t max) {
    const Json* member = find(key);
    if (!member) return std::nullopt;
    bool inRange = false;
    std::int64_t value = 0;
    if (member->is_number_unsigned()) {
        // The parser stores non-negative integers as unsigned. With a max of zero or more, the
        // comparison comes before the cast, so 2^63 fails here instead of turning into a negative
        // number that might pass.
        auto u = member->get<std::uint64_t>();
        inRange = u <= static_cast<std::uint64_t>(max) && static_cast<std::int64_t>(u) >= min;
        value = static_cast<std::int64_t>(u);
    } else if (member->is_number_integer()) {
        value = member->get<std::int64_t>();
        inRange = value >= min && value <= max;
    }
    // Strings, null and fractions arrive here too, with inRange still false; even 30.0 is refused,
    // as it is stored as floating point.
    if (!inRange) fail(key, "expected an integer from " + std::to_string(min) + " to " + std::to_string(max));
    return value;
}

std::optional<bool> ObjectReader::boolean(std::string_view key) {
    const Json* member = find(key);
    if (!member) return std::nullopt;
    if (!member->is_boolean()) fail(key, "expected true or false");
    return member->get<bool>();
}

// Call it after the last lookup: a key that has not been asked for by then counts as unknown, and
// the first such key throws.
void ObjectReader::finish() const {
    for (const auto& item : value_.items()) {
        if (std::find(asked_.begin(), asked_.end(), item.key()) != asked_.end()) continue;
        std::string known;
        for (const auto& key : asked_) known += (known.empty() ? "" : ", ") + key;
        throw ScenarioError((path_.empty() ? std::string("top level") : path_) + ": unknown member " +
                            jsonQuoted(item.key()) + " (known: " + known + ")");
    }
}

std::string ObjectReader::pathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void ObjectReader::fail(std::string_view key, std::string_view message) const {
    throw ScenarioError(pathOf(key) + ": " + std::string(message));
}

int readPermission(const Json& value, const std::string& path) {
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (name == "granted") return authorized;
        if (name == "denied") return denied;
        if (name == "restricted") return restricted;
        if (name == "undetermined") return notDetermined;
    } else if (value.is_number_integer()) {
        // An unsigned value is compared as unsigned, because reading a very large one as int64_t
        // could give a negative number within range. An unlisted name or a number outside 32 bits
        // falls through to the throw.
        if (value.is_number_unsigned() ? value.get<std::uint64_t>() <= INT32_MAX
                                       : value.get<std::int64_t>() >= INT32_MIN && value.get<std::int64_t>() <= INT32_MAX) {
            return static_cast<int>(value.get<std::int64_t>());
        }
    }
    throw ScenarioError(path + ": expected \"granted\", \"denied\", \"restricted\", \"undetermined\" or a 32-bit integer");
}

DeviceSpec readDevice(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    DeviceSpec device;
    auto id = reader.bytes("id");
    // For the path "devices[0]" the message begins "devices[0].id: missing".
    if (!id) reader.fail("id", "missing (give id or idHex)");
    device.id = std::move(*id);
    if (auto name = reader.bytes("name")) device.name = std::move(*name);
    if (auto model = reader.bytes("model")) device.model = std::move(*model);
    // An absent member leaves the DeviceSpec default in place; the lower limit of 1 keeps zero out
    // of sizes and rates.
    if (auto width = reader.integer("width", 1, maxFrameEdge)) device.width = static_cast<int>(*width);
    if (auto height = reader.integer("height", 1, maxFrameEdge)) device.height = static_cast<int>(*height);
    if (auto fps = reader.integer("fps", 1, maxFramesPerSecond)) device.fps = static_cast<int>(*fps);
    reader.finish();
    return device;
}

}  // namespace pavisto::platform::sim
