#include "support/helper_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pavisto::testing {

std::string binaryDir() {
    const char* dir = std::getenv("PAVISTO_BIN");
    return dir ? dir : ".";
}

HelperProcess::HelperProcess(Options options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    const std::string path = binaryDir() + "/" + options.program;

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
        if (options.descriptorLimit) {
            rlimit limit{*options.descriptorLimit, *options.descriptorLimit};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        signal(SIGPIPE, SIG_DFL);
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // Writing to a helper that has gone must fail the test, not kill it.
    signal(SIGPIPE, SIG_IGN);
}

HelperProcess::~HelperProcess() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

void HelperProcess::writeInput(const std::string& text) {
    ASSERT_GE(in_, 0) << "standard input already closed";
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << "helper's standard input: " << strerror(errno);
        done += static_cast<std::size_t>(n);
    }
}

void HelperProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

bool HelperProcess::fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{out_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[65536];
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        outBuffer_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<std::string> HelperProcess::nextLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto lf = outBuffer_.find('\n'); lf != std::string::npos) {
            std::string line = outBuffer_.substr(0, lf);
            outBuffer_.erase(0, lf + 1);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<nlohmann::json> HelperProcess::nextEvent(std::chrono::milliseconds timeout) {
    auto line = nextLine(timeout);
    if (!line) return std::nullopt;
    nlohmann::json event = nlohmann::json::parse(*line, nullptr, false);
    EXPECT_TRUE(event.is_object()) << "not one JSON object: " << *line;
    EXPECT_TRUE(event.contains("event")) << *line;
    return event;
}

std::optional<nlohmann::json> HelperProcess::waitFor(const std::string& kind, std::chrono::milliseconds timeout,
                                                     std::vector<nlohmann::json>* skipped) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        auto event = nextEvent(left);
        if (!event) return std::nullopt;
        if (event->value("event", "") == kind) return event;
        if (skipped) skipped->push_back(*event);
    }
}

std::string HelperProcess::errorText() {
    for (;;) {
        pollfd p{err_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        char buffer[4096];
        ssize_t n = ::read(err_, buffer, sizeof buffer);
        if (n <= 0) break;
        errBuffer_.append(buffer, static_cast<std::size_t>(n));
    }
    return errBuffer_;
}

std::optional<int> HelperProcess::waitExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        usleep(5000);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

}  // namespace pavisto::testing
