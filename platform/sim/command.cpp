/*
 * Turns one line of JSON into a typed command or an error message. parseCommand parses the text
 * and hands the document to readCommand, which picks a branch by the "cmd" field and pulls that
 * command's fields through one ObjectReader. The helpers share that reader and report a bad field
 * through its fail, which must not return, since the code after it dereferences the value just
 * found missing. Nothing is kept between calls.
 */
#include "platform/sim/command.h"

#include "platform/sim/json_fields.h"
#include "platform/sim/sim_log.h"

namespace pavisto::platform::sim {

namespace {

std::string requiredId(ObjectReader& reader) {
    auto id = reader.bytes("id");
    if (!id) reader.fail("id", "missing (give id or idHex)");
    return std::move(*id);
}

int requiredEdge(ObjectReader& reader, std::string_view key) {
    auto edge = reader.integer(key, 1, maxFrameEdge);
    if (!edge) reader.fail(key, "missing");
    return static_cast<int>(*edge);
}

FailOpenCommand readFailOpen(ObjectReader& reader) {
    // The empty braces keep OpenFailure's defaults, so an input failure given without "error" is
    // described as "simulated open failure".
    FailOpenCommand command{requiredId(reader), {}};
    auto at = reader.string("at");
    if (!at) reader.fail("at", "missing");
    if (*at == "input") command.failure.at = OpenStep::input;
    else if (*at == "addInput") command.failure.at = OpenStep::addInput;
    else if (*at == "addOutput") command.failure.at = OpenStep::addOutput;
    else reader.fail("at", "expected \"input\", \"addInput\" or \"addOutput\"");
    if (auto description = reader.bytes("error")) {
        // This check needs "at" already read, which is why the description comes last.
        if (command.failure.at != OpenStep::input) reader.fail("error", "only an input failure has a description");
        command.failure.description = std::move(*description);
    }
    return command;
}

Command readCommand(const Json& document) {
    ObjectReader reader(document, "");
    auto name = reader.string("cmd");
    if (!name) reader.fail("cmd", "missing");
    Command command;
    if (*name == "plug") {
        const Json* device = reader.find("device");
        if (!device) reader.fail("device", "missing");
        command = PlugCommand{readDevice(*device, "device")};
    } else if (*name == "unplug") {
        UnplugCommand unplug{requiredId(reader)};
        unplug.anonymous = reader.boolean("anonymous").value_or(false);
        command = std::move(unplug);
    } else if (*name == "connected") {
        command = ConnectedCommand{};
    } else if (*name == "disconnected") {
        command = DisconnectedCommand{reader.bytes("id")};
    } else if (*name == "permission") {
        const Json* status = reader.find("status");
        if (!status) reader.fail("status", "missing");
        command = PermissionCommand{readPermission(*status, "status")};
    } else if (*name == "answer") {
        auto decision = reader.string("decision");
        // A missing decision and an unknown one get the same message; past this point the value is
        // one of the two, so comparing with "grant" settles it.
        if (!decision || (*decision != "grant" && *decision != "deny")) {
            reader.fail("decision", "expected \"grant\" or \"deny\"");
        }
        command = AnswerCommand{*decision == "grant"};
    } else if (*name == "pause" || *name == "resume") {
        // One command type serves both names: "pause" sets paused to true, "resume" to false.
        command = PauseCommand{requiredId(reader), *name == "pause"};
    } else if (*name == "resize") {
        ResizeCommand resize{requiredId(reader)};
        resize.width = requiredEdge(reader, "width");
        resize.height = requiredEdge(reader, "height");
        command = std::move(resize);
    } else if (*name == "failOpen") {
        command = readFailOpen(reader);
    } else {
        reader.fail("cmd", "unknown command " + jsonQuoted(*name) +
                               " (known: plug, unplug, connected, disconnected, permission, answer, pause, "
                               "resume, resize, failOpen)");
    }
    // Comes after the branches, when the chosen command has read all its fields.
    reader.finish();
    return command;
}

}  // namespace

ParsedCommand parseCommand(std::string_view line) {
    try {
        // Only a ScenarioError becomes a reported error; an exception of another kind passes
        // through to the caller.
        return {readCommand(parseStrictJson(line)), {}};
    } catch (const ScenarioError& e) {
        return {std::nullopt, e.what()};
    }
}

}  // namespace pavisto::platform::sim
