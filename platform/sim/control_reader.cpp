/*
 * Runs a thread that turns bytes arriving on a named pipe into lines and passes them to a
 * callback. The constructor opens the pipe and an eventfd before it starts the thread, so run()
 * finds both descriptors ready. run() waits on the two together, joins partial lines across reads
 * and gives finished ones to handle(), which keeps a failing command from ending the loop. The
 * destructor wakes the loop through the eventfd, joins the thread and then closes both
 * descriptors.
 */
#include "platform/sim/control_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "platform/sim/sim_log.h"

namespace pavisto::platform::sim {

namespace {

[[noreturn]] void failOpen(const std::string& path, const std::string& why) {
    throw std::runtime_error("control FIFO " + jsonQuoted(path) + ": " + why);
}

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

ControlReader::ControlReader(const std::string& path, LineHandler handler) : handler_(std::move(handler)) {
    // Checked before opening, so that a wrong path never opens a device node or blocks.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) failOpen(path, std::strerror(errno));
    if (!S_ISFIFO(status.st_mode)) failOpen(path, "not a FIFO");
    fifo_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fifo_ < 0) failOpen(path, std::strerror(errno));
    // The path may name something else by the time it is opened, so the type is checked again on
    // the descriptor itself.
    if (::fstat(fifo_, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        ::close(fifo_);
        failOpen(path, "not a FIFO");
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        // close() may overwrite errno, so it is saved first.
        int error = errno;
        ::close(fifo_);
        failOpen(path, std::string("no eventfd: ") + std::strerror(error));
    }
    // No destructor runs for a constructor that throws, so both descriptors are closed here before
    // the exception goes on.
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        ::close(fifo_);
        ::close(wake_);
        throw;
    }
}

ControlReader::~ControlReader() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    // Joined before the closes, because run() may still be polling or reading these descriptors.
    thread_.join();
    ::close(fifo_);
    ::close(wake_);
}

void ControlReader::run() {
    std::string pending;
    bool overlong = false;  // dropping the rest of a line that grew too long
    char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{fifo_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            simLog(std::string("control FIFO: poll failed: ") + std::strerror(errno));
            return;
        }
        // Tested before the FIFO is read, so a stop wins over waiting input and any unfinished
        // line is dropped.
        if (fds[1].revents) return;
        ssize_t got = ::read(fifo_, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            simLog(std::string("control FIFO: read failed: ") + std::strerror(errno));
            return;
        }
        std::string_view data(chunk, static_cast<std::size_t>(got));
        while (!data.empty()) {
            auto end = data.find('\n');
            auto piece = data.substr(0, end);
            if (!overlong) {
                if (pending.size() + piece.size() > maxLineBytes) {
                    simLog("control line longer than " + std::to_string(maxLineBytes) + " bytes ignored");
                    overlong = true;
                    pending.clear();
                } else {
                    pending.append(piece);
                }
            }
            // No newline yet: the piece stays in pending and the next read continues the line.
            if (end == std::string_view::npos) break;
            if (!overlong && !blank(pending)) handle(pending);
            pending.clear();
            overlong = false;
            data.remove_prefix(end + 1);
        }
    }
}

void ControlReader::handle(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
        handler_(line);
    } catch (const std::exception& e) {
        simLog(std::string("control command failed: ") + e.what());
    }
}

}  // namespace pavisto::platform::sim
