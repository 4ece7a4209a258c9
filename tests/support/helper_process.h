#pragma once
// Runs a built helper the way its parent does: pipes for standard input, output and error.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pavisto::testing {

// The directory that holds the built programs (set by the test registration).
std::string binaryDir();

class HelperProcess {
public:
    struct Options {
        std::string program = "tavimo-pavisto-sim";
        std::vector<std::pair<std::string, std::string>> environment;  // added to the test's own
        std::optional<unsigned long> descriptorLimit;
    };

    explicit HelperProcess(Options options);
    HelperProcess() : HelperProcess(Options{}) {}
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    void writeInput(const std::string& text);
    void closeInput();

    // The next whole line of standard output, without its LF; nothing when none came in time or
    // the stream ended.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next event parsed; fails the test on a line that is not one JSON object.
    std::optional<nlohmann::json> nextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads events until one of kind `kind` arrives; the events read on the way are appended to
    // `skipped` when given.
    std::optional<nlohmann::json> waitFor(const std::string& kind, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                          std::vector<nlohmann::json>* skipped = nullptr);

    // Everything standard error has said so far (reads what is available without waiting).
    std::string errorText();

    // The exit status, or nothing if the process has not exited within `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    int pid() const { return pid_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outBuffer_;
    std::string errBuffer_;
    std::optional<int> status_;
};

}  // namespace pavisto::testing
