/*
 * Builds a Scenario from JSON text. It starts from the struct's defaults and lets each member that
 * is present overwrite its own field, so a member left out keeps its default.
 */
#include "platform/sim/scenario.h"

#include <limits>

#include "platform/sim/json_fields.h"

namespace pavisto::platform::sim {

Scenario parseScenario(std::string_view json) {
    const Json document = parseStrictJson(json);
    ObjectReader reader(document, "");
    Scenario scenario;
    if (const Json* devices = reader.find("devices")) {
        if (!devices->is_array()) reader.fail("devices", "expected an array of device objects");
        // The defaults already hold one device; without this the listed ones would be added after
        // it. An empty array therefore gives a simulator with no devices.
        scenario.devices.clear();
        for (std::size_t i = 0; i < devices->size(); ++i) {
            scenario.devices.push_back(readDevice((*devices)[i], "devices[" + std::to_string(i) + "]"));
        }
    }
    if (const Json* permission = reader.find("permission")) {
        scenario.permission = readPermission(*permission, "permission");
    }
    if (auto access = reader.string("access")) {
        if (*access == "grant") scenario.access = AccessAnswer::grant;
        else if (*access == "deny") scenario.access = AccessAnswer::deny;
        else if (*access == "wait") scenario.access = AccessAnswer::wait;
        else reader.fail("access", "expected \"grant\", \"deny\" or \"wait\"");
    }
    if (auto status = reader.integer("allowStatus", std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max())) {
        // The range passed to integer() is that of int32_t, so the cast loses nothing.
        scenario.allowStatus = static_cast<std::int32_t>(*status);
    }
    if (auto control = reader.string("control")) {
        // JSON strings may contain NUL, but a C path ends at the first one and would name another
        // file.
        if (control->empty() || control->find('\0') != std::string::npos) reader.fail("control", "expected the path of a FIFO");
        scenario.control = std::move(*control);
    }
    reader.finish();
    return scenario;
}

}  // namespace pavisto::platform::sim
