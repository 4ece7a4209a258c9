#pragma once
// A program started as a parent starts one: pipes for its standard input, output and error.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace pavisto::testing {

class ChildProcess {
public:
    struct Options {
        std::string program;  // a path
        // The whole argument vector, the name included (empty: none at all); `program` alone when absent.
        std::optional<std::vector<std::string>> arguments;
        // Set in the child's environment, on top of this process's own.
        std::vector<std::pair<std::string, std::string>> environment;
        std::optional<unsigned long> descriptorLimit;
        bool inputPipe = true;   // false: standard input from /dev/null
        bool errorPipe = true;   // false: standard error is this process's own
        // Runs in the child just before exec: async-signal-safe calls only.
        std::function<void()> inChild;
    };
    // What a program that ran to its end left behind.
    struct Finished {
        int waitStatus = 0;
        std::string out;
        std::string err;

        bool exitedWith(int code) const;
        bool killedBy(int signal) const;
    };

    // Throws std::runtime_error when the program cannot be started.
    explicit ChildProcess(Options options);
    // A child still running is killed and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    int outputFd() const { return out_; }
    int errorFd() const { return err_; }

    // All of `text` to standard input; false when the child no longer reads it.
    bool writeInput(std::string_view text);
    void closeInput();

    // The next whole line of standard output without its LF; nothing when none came in time or
    // the output ended.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout);
    // Everything standard error has said so far (reads what is there without waiting).
    std::string errorText();

    // The exit status (128 + the signal's number for a killed child), or nothing when the child
    // has not ended within `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // Reads standard output and error to their end, then reaps the child.
    Finished finish();

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outBuffer_;
    std::string errBuffer_;
    std::optional<int> status_;  // once reaped
    int waitStatus_ = 0;
};

}  // namespace pavisto::testing
