#pragma once
// Strict reading of the simulator's JSON input (scenario and control commands): every member is
// read at most once, with its type and range checked, and members nobody reads are an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/scenario.h"

namespace pavisto::platform::sim {

using Json = nlohmann::json;

// One JSON document of at most maxScenarioBytes, without repeated keys or deep nesting.
// Throws ScenarioError.
Json parseStrictJson(std::string_view text);

// Reads the members of one object; `path` names it in error messages ("devices[0]").
class ObjectReader {
public:
    ObjectReader(const Json& value, std::string path);

    // The member, or null when it is absent.
    const Json* find(std::string_view key);
    std::optional<std::string> string(std::string_view key);
    // A string given either as `key` (UTF-8 text) or as `key`Hex (raw bytes, hexadecimal).
    std::optional<std::string> bytes(std::string_view key);
    std::optional<std::int64_t> integer(std::string_view key, std::int64_t min, std::int64_t max);
    std::optional<bool> boolean(std::string_view key);

    // Rejects every member that was not asked for.
    void finish() const;

    std::string pathOf(std::string_view key) const;
    [[noreturn]] void fail(std::string_view key, std::string_view message) const;

private:
    const Json& value_;
    std::string path_;
    std::vector<std::string> asked_;
};

// "granted", "denied", "restricted", "undetermined", or any 32-bit integer as the raw status.
int readPermission(const Json& value, const std::string& path);

// A device object; only the id (or idHex) is required.
DeviceSpec readDevice(const Json& value, const std::string& path);

}  // namespace pavisto::platform::sim
