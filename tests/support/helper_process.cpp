/*
 * Runs a helper program as a child process and drives it from a test: JSON events come in as
 * lines, commands go out through standard input or a control FIFO, and resources are requested
 * over HTTP. The port and token for those requests come from the helper's ready event, so
 * readStart has to run before any request is built or sent. Most problems are recorded as test
 * failures where they are noticed, while the methods still return what they have.
 */
#include "support/helper_process.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "support/process_status.h"

namespace pavisto::testing {

namespace {

using nlohmann::json;

// The event's kind; empty for what is not an event (a missing start line is null).
std::string kindOf(const json& event) {
    if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) return "";
    return event["event"].get<std::string>();
}

ChildProcess::Options childOptions(HelperProcess::Options options, const TempFifo* fifo) {
    ChildProcess::Options child;
    // An absolute path is used as it stands; any other name is looked up under binaryDir().
    child.program = options.program.starts_with('/') ? options.program : binaryDir() + "/" + options.program;
    child.environment = std::move(options.environment);
    std::optional<json> scenario = std::move(options.scenario);
    if (fifo) {
        // The FIFO's path travels inside the scenario, so a control FIFO without a scenario needs
        // an empty object to hold it.
        if (!scenario) scenario = json::object();
        (*scenario)["control"] = fifo->path;
    }
    if (scenario) child.environment.emplace_back("PAVISTO_SIM", scenario->dump());
    child.descriptorLimit = options.descriptorLimit;
    child.inputPipe = options.inputOpen;
    child.errorPipe = options.errorPipe;
    return child;
}

}  // namespace

std::string binaryDir() {
    const char* dir = std::getenv("PAVISTO_BIN");
    return dir ? dir : ".";
}

json simDevice(const std::string& id, int width, int height, int fps) {
    return {{"id", id}, {"width", width}, {"height", height}, {"fps", fps}};
}

HelperProcess::Options HelperProcess::Options::simulator(json scenario) {
    Options options;
    // A null argument leaves the default of Options in place instead of storing a JSON null, which
    // would be passed on as the text "null".
    if (!scenario.is_null()) options.scenario = std::move(scenario);
    return options;
}

HelperProcess::Options HelperProcess::Options::simulatorWithControl(json scenario) {
    Options options = simulator(std::move(scenario));
    options.control = true;
    return options;
}

HelperProcess::Options HelperProcess::Options::ofProgram(std::string program) {
    Options options;
    options.program = std::move(program);
    return options;
}

bool HelperProcess::StartLines::complete() const {
    // The kind checks come first, and contains() guards each lookup, because operator[] on a const
    // object requires the key to exist.
    return kindOf(permission) == "permission" && kindOf(ready) == "ready" && kindOf(devices) == "devices" &&
           ready.contains("port") && ready["port"].is_number_integer() &&
           ready.contains("token") && ready["token"].is_string();
}

// fifo_ has to be declared before child_: its path goes into the child's environment, and
// options.control is read before options is moved from.
HelperProcess::HelperProcess(Options options)
    : fifo_(options.control ? std::make_unique<TempFifo>() : nullptr),
      child_(childOptions(std::move(options), fifo_.get())) {}

// Permission may come at any point, but devices must follow ready. The timeout applies to each
// line, so a timeout of 2 s can add up to 6 s for all three.
HelperProcess::StartLines HelperProcess::readStart(std::chrono::milliseconds timeout) {
    StartLines start;
    for (int i = 0; i < 3; ++i) {
        auto event = nextEvent(timeout);
        if (!event) break;
        const std::string kind = kindOf(*event);
        if (kind != "permission" && kind != "ready" && kind != "devices") {
            ADD_FAILURE() << "not a start line: " << *event;
            // A stray line uses up one of the three reads, so a slot stays null and the checks
            // after the loop fail as well.
            continue;
        }
        json& slot = kind == "permission" ? start.permission : kind == "ready" ? start.ready : start.devices;
        EXPECT_TRUE(slot.is_null()) << "twice: " << *event;
        if (kind == "devices") {
            EXPECT_FALSE(start.ready.is_null()) << "devices before ready";
        }
        slot = *event;
    }
    EXPECT_EQ(kindOf(start.permission), "permission") << errorText();
    EXPECT_EQ(kindOf(start.ready), "ready") << errorText();
    EXPECT_EQ(kindOf(start.devices), "devices") << errorText();
    // contains() is false on a null value, so a missing ready line leaves port_ and token_
    // unchanged.
    if (start.ready.contains("port") && start.ready["port"].is_number_integer())
        port_ = start.ready["port"].get<std::uint16_t>();
    if (start.ready.contains("token") && start.ready["token"].is_string()) token_ = start.ready["token"].get<std::string>();
    return start;
}

// Call this after readStart; otherwise the devices event of the start lines could be taken for the
// answer to "list".
bool HelperProcess::followHotplug() {
    if (!child_.writeInput("list\n")) return false;
    return waitFor("devices").has_value();
}

bool HelperProcess::readyForHotplug() {
    return readStart().complete() && followHotplug();
}

std::string HelperProcess::request(std::string_view target) const {
    // With token "abc" and target "stream?device=cam0" the request line is "GET
    // /abc/stream?device=cam0 HTTP/1.1". The target goes in unescaped.
    return "GET /" + token_ + "/" + std::string(target) + " HTTP/1.1\r\n\r\n";
}

std::string HelperProcess::request(std::string_view resource, std::string_view device) const {
    return request(std::string(resource) + "?device=" + std::string(device));
}

std::unique_ptr<Peer> HelperProcess::open(std::string_view resource, std::string_view device,
                                          std::optional<int> receiveBuffer) const {
    auto peer = std::make_unique<Peer>(port_, receiveBuffer);
    EXPECT_TRUE(peer->connected()) << "could not connect to port " << port_;
    peer->send(request(resource, device));
    return peer;
}

std::unique_ptr<Peer> HelperProcess::openStream(std::string_view device, std::chrono::milliseconds limit) const {
    auto peer = open("stream", device);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Ends at the first part, at the deadline, or when pump returns false; the check below tells a
    // success from the other two.
    while (peer->stream.parts() == 0 && std::chrono::steady_clock::now() < deadline &&
           peer->pump(std::chrono::milliseconds(100))) {
    }
    EXPECT_GT(peer->stream.parts(), 0) << "no part arrived: " << peer->stream.error();
    return peer;
}

std::optional<std::string> HelperProcess::fetch(std::string_view resource, std::string_view device,
                                                std::chrono::milliseconds limit) const {
    return open(resource, device)->readToEnd(limit);
}

void HelperProcess::writeInput(const std::string& text) {
    ASSERT_TRUE(child_.writeInput(text)) << "the helper's standard input is closed: " << std::strerror(errno);
}

void HelperProcess::command(const json& command) {
    // ASSERT_TRUE returns from this method before the null fifo_ is used, but the calling test
    // goes on.
    ASSERT_TRUE(fifo_) << "started without a control FIFO";
    fifo_->send(command.dump() + "\n");
}

std::optional<json> HelperProcess::nextEvent(std::chrono::milliseconds timeout) {
    auto line = nextLine(timeout);
    if (!line) return std::nullopt;
    // With exceptions off, malformed text parses to a discarded value. It fails the checks below
    // and is still returned, and kindOf gives "" for it.
    json event = json::parse(*line, nullptr, false);
    EXPECT_TRUE(event.is_object()) << "not one JSON object: " << *line;
    EXPECT_TRUE(event.contains("event")) << *line;
    return event;
}

// One deadline covers the whole wait, so unrelated events use up the time instead of renewing it.
// They are appended to skipped even when the wait fails.
std::optional<json> HelperProcess::waitFor(const std::string& kind, std::chrono::milliseconds timeout,
                                           std::vector<json>* skipped) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Zero still allows a read, so an event that is already waiting can be found with a
        // timeout of 0.
        if (left.count() < 0) return std::nullopt;
        auto event = nextEvent(left);
        if (!event) return std::nullopt;
        if (kindOf(*event) == kind) return event;
        if (skipped) skipped->push_back(*event);
    }
}

// The qualifier picks the free function; unqualified, the name would find this member instead.
long HelperProcess::residentBytes() const { return testing::residentBytes(pid()); }

long HelperProcess::openDescriptors() const { return testing::openDescriptors(pid()); }

}  // namespace pavisto::testing
