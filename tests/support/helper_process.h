#pragma once
// Runs a built helper the way its parent does, and reads its events.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace pavisto::testing {

// The directory that holds the built programs (set by the test registration).
std::string binaryDir();

class HelperProcess {
public:
    struct Options {
        std::string program = "tavimo-pavisto-sim";  // relative to binaryDir()
        std::vector<std::pair<std::string, std::string>> environment;  // added to the test's own
        std::optional<unsigned long> descriptorLimit;
    };

    explicit HelperProcess(Options options);
    HelperProcess() : HelperProcess(Options{}) {}

    void writeInput(const std::string& text);
    void closeInput() { child_.closeInput(); }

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
    int pid() const { return child_.pid(); }

private:
    ChildProcess child_;
};

}  // namespace pavisto::testing
