/*
 * Runs a program with fork and execve and talks to it over pipes. Standard output collects in
 * outBuffer_, from which nextLine cuts lines, and standard error in errBuffer_; finish takes what
 * both still hold, reads the pipes to their end and reaps the child. status_ is set once the child
 * is reaped, by waitExit or finish, and from then on its pid is neither waited for nor killed.
 */
#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace pavisto::testing {

namespace {

// Reads errno, so it has to be called straight after the call that failed.
[[noreturn]] void failed(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// This process's environment with `changes` set, as execve wants it.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        // The '=' must follow the name directly: a change to LANG replaces "LANG=C" but leaves
        // "LANGUAGE=de" alone.
        bool replaced = false;
        for (const auto& [name, value] : changes)
            replaced = replaced || (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=');
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : changes) entries.push_back(name + "=" + value);
    return entries;
}

// The pointers lead into `strings`, which must stay alive and unchanged until execve. An empty
// vector gives just the closing null, a program started with no arguments at all.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

bool ChildProcess::Finished::exitedWith(int code) const {
    return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == code;
}

bool ChildProcess::Finished::killedBy(int signal) const {
    return WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == signal;
}

ChildProcess::ChildProcess(Options options) {
    // Made before fork: the child may only make async-signal-safe calls.
    std::vector<std::string> arguments = options.arguments.value_or(std::vector<std::string>{options.program});
    std::vector<std::string> environment = environmentWith(options.environment);
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);

    // -1 marks an end that was never opened. With /dev/null as input in[1] stays -1, and so does
    // in_.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps the parent's ends out of the new program; a child that held the write
    // end of its own input would never see it end. The copies dup2 makes on 0, 1 and 2 do not
    // carry the flag.
    if (options.inputPipe ? pipe2(in, O_CLOEXEC) != 0 : (in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0)
        failed("standard input");
    if (pipe2(out, O_CLOEXEC) != 0) failed("pipe");
    if (options.errorPipe && pipe2(err, O_CLOEXEC) != 0) failed("pipe");
    // Writing to a child that has gone must fail the write, not end this process.
    if (options.inputPipe) ::signal(SIGPIPE, SIG_IGN);

    pid_ = ::fork();
    if (pid_ < 0) failed("fork");
    // The child leaves this block only through execve or _exit, so it never runs the parent's code
    // or destructors. A program that cannot be executed therefore shows up as exit status 127.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (options.errorPipe) ::dup2(err[1], 2);
        if (options.descriptorLimit) {
            const rlimit limit{*options.descriptorLimit, *options.descriptorLimit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::signal(SIGPIPE, SIG_DFL);
        if (options.inChild) options.inChild();
        ::execve(options.program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent must drop its copies of the write ends, or reading output and error would never
    // reach their end.
    if (options.errorPipe) ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

ChildProcess::~ChildProcess() {
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

bool ChildProcess::writeInput(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // With SIGPIPE ignored, a child that has gone away makes write fail with EPIPE and ends
        // here.
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ChildProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    // Makes a second call harmless, so finish and the destructor may follow an explicit close.
    in_ = -1;
}

// Does one successful read per call. False stands for timeout, end of output and error alike.
bool ChildProcess::fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The cast rounds toward zero, so a deadline passed by less than a millisecond still gives
        // 0 and one poll without waiting. That is how nextLine with a zero timeout can pick up
        // output that is already there.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        outBuffer_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<std::string> ChildProcess::nextLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto lf = outBuffer_.find('\n'); lf != std::string::npos) {
            std::string line = outBuffer_.substr(0, lf);
            outBuffer_.erase(0, lf + 1);
            return line;
        }
        // An unfinished line stays in outBuffer_ for a later call, or for finish.
        if (!fill(deadline)) return std::nullopt;
    }
}

std::string ChildProcess::errorText() {
    for (;;) {
        pollfd p{err_, POLLIN, 0};
        if (err_ < 0 || ::poll(&p, 1, 0) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(err_, buffer, sizeof buffer);
        if (n <= 0) break;
        errBuffer_.append(buffer, static_cast<std::size_t>(n));
    }
    return errBuffer_;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The check comes before the clock, so a zero timeout still asks once.
    do {
        if (::waitpid(pid_, &waitStatus_, WNOHANG) == pid_) {
            // A child killed by signal 9 gives 128 + 9 = 137.
            status_ = WIFEXITED(waitStatus_) ? WEXITSTATUS(waitStatus_) : 128 + WTERMSIG(waitStatus_);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

ChildProcess::Finished ChildProcess::finish() {
    // A child that reads its input to the end would otherwise never exit, and the loop below would
    // wait for it forever.
    closeInput();
    Finished finished;
    finished.out = std::exchange(outBuffer_, {});
    finished.err = std::exchange(errBuffer_, {});
    // Both pipes are watched together: reading one to its end first could hang on a child that is
    // blocked writing to the other, full one.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&finished.out, &finished.err};
    int open = (out_ >= 0) + (err_ >= 0);
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so the finished pipe drops out while the other
                // goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (!status_) {
        while (::waitpid(pid_, &waitStatus_, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(waitStatus_) ? WEXITSTATUS(waitStatus_) : 128 + WTERMSIG(waitStatus_);
    }
    finished.waitStatus = waitStatus_;
    return finished;
}

}  // namespace pavisto::testing
