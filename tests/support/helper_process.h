#pragma once
// The built helper run the way its parent runs it: the one fixture for every test that starts the
// program. It reads the helper's events, sends its standard-input commands and the simulator's
// control commands, and opens requests over loopback with the announced port and token.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/loopback_peer.h"
#include "support/temp_fifo.h"

namespace pavisto::testing {

// The directory that holds the built programs (set by the test registration).
std::string binaryDir();

// A simulated device object for a scenario.
nlohmann::json simDevice(const std::string& id, int width, int height, int fps = 30);

class HelperProcess {
public:
    struct Options {
        // A path, or a name in binaryDir().
        std::string program = "tavimo-pavisto-sim";
        // PAVISTO_SIM; none: the simulator's defaults.
        std::optional<nlohmann::json> scenario;
        // A control FIFO of the fixture's own, named in the scenario; command() writes to it.
        bool control = false;
        // Added to the test's own environment.
        std::vector<std::pair<std::string, std::string>> environment;
        std::optional<unsigned long> descriptorLimit;
        // false: standard input is /dev/null, so the helper meets its end at once.
        bool inputOpen = true;
        // false: standard error is this process's own (errorText() says nothing), for a long run
        // in which nobody would read it before its pipe filled.
        bool errorPipe = true;

        // The simulator with `scenario`; null: its defaults.
        static Options simulator(nlohmann::json scenario = nullptr);
        // The simulator with `scenario` and a control FIFO.
        static Options simulatorWithControl(nlohmann::json scenario = nlohmann::json::object());
        // Another built program (a path, or a name in binaryDir()).
        static Options ofProgram(std::string program);
    };

    // The first three lines: "permission" comes from the main thread, "ready" and "devices" from
    // work, so "permission" may stand anywhere among them, but "devices" always follows "ready".
    struct StartLines {
        nlohmann::json permission, ready, devices;

        // All three came, and "ready" names a port and a token.
        bool complete() const;
    };

    // Starts the program; nothing is read yet. Throws std::runtime_error when it cannot be started.
    explicit HelperProcess(Options options);
    HelperProcess() : HelperProcess(Options{}) {}
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Reads the start lines, each within `timeout`; fails the test (without ending it) on a line
    // missing, repeated or out of order. port() and token() come from "ready".
    StartLines readStart(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Sends `list` and waits for its answer. The helper reads standard input only once its hot-plug
    // handlers are in place, so from then on plugging is followed; false when no answer came.
    bool followHotplug();
    // Both: the start lines, then hot-plug followed. False when either failed.
    bool readyForHotplug();

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }

    // The request line, with the token, for `target` (what follows "/TOKEN/").
    std::string request(std::string_view target) const;
    // The same for `resource?device=ID`.
    std::string request(std::string_view resource, std::string_view device) const;
    // A peer connected to the helper that has sent the request for `resource` of `device`.
    std::unique_ptr<Peer> open(std::string_view resource, std::string_view device,
                               std::optional<int> receiveBuffer = std::nullopt) const;
    // A stream of `device`, read until its first part has arrived; fails the test when none does
    // within `limit`.
    std::unique_ptr<Peer> openStream(std::string_view device = "sim-0",
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The whole answer to a request for `resource` of `device`; nothing when the connection has not
    // ended within `limit`.
    std::optional<std::string> fetch(std::string_view resource, std::string_view device,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    void writeInput(const std::string& text);
    void closeInput() { child_.closeInput(); }
    // A control command to the simulator, through one writer kept open (Options::control).
    void command(const nlohmann::json& command);

    // The next whole line of standard output, without its LF; nothing when none came in time or
    // the stream ended.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return child_.nextLine(timeout);
    }
    // The next event parsed; fails the test on a line that is not one JSON object.
    std::optional<nlohmann::json> nextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads events until one of kind `kind` arrives; the events read on the way are appended to
    // `skipped` when given.
    std::optional<nlohmann::json> waitFor(const std::string& kind, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                          std::vector<nlohmann::json>* skipped = nullptr);

    // Everything standard error has said so far (reads what is available without waiting).
    std::string errorText() { return child_.errorText(); }

    // The exit status, or nothing if the process has not exited within `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) { return child_.waitExit(timeout); }
    bool running() { return !waitExit(std::chrono::milliseconds(0)); }
    int pid() const { return child_.pid(); }
    // What /proc says about it: VmRSS in bytes, open descriptors; -1 when unreadable.
    long residentBytes() const;
    long openDescriptors() const;

private:
    // Declared before the child, so that the helper has ended before its FIFO goes.
    std::unique_ptr<TempFifo> fifo_;
    ChildProcess child_;
    std::uint16_t port_ = 0;
    std::string token_;
};

}  // namespace pavisto::testing
