#pragma once
// Test support for the fault tests: the simulator build started as its parent starts it, with a
// control FIFO, and plain sockets that play well-behaved and badly-behaved viewers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/helper_process.h"

namespace pavisto::faults {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view streamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n--frame\r\n";

inline json device(const std::string& id, int width, int height, int fps = 30) {
    return {{"id", id}, {"width", width}, {"height", height}, {"fps", fps}};
}

// The helper with the given devices and a control FIFO, started and past its start-up lines.
class Rig {
public:
    explicit Rig(const json& devices, std::optional<unsigned long> descriptorLimit = std::nullopt) {
        std::string pattern = (std::filesystem::temp_directory_path() / "pavisto-faults-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        directory_ = pattern;
        fifo_ = directory_ + "/control";
        if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        testing::HelperProcess::Options options;
        options.environment = {{"PAVISTO_SIM", json{{"devices", devices}, {"control", fifo_}}.dump()}};
        options.descriptorLimit = descriptorLimit;
        helper = std::make_unique<testing::HelperProcess>(options);
        auto ready = helper->waitFor("ready");
        if (!ready) throw std::runtime_error("no ready event");
        port = (*ready)["port"].get<int>();
        token = (*ready)["token"].get<std::string>();
        if (!helper->waitFor("devices")) throw std::runtime_error("no devices event");
    }
    ~Rig() {
        if (control_ >= 0) close(control_);
        helper.reset();
        std::filesystem::remove_all(directory_);
    }

    void command(const json& c) {
        if (control_ < 0) control_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string line = c.dump() + "\n";
        ASSERT_EQ(write(control_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    std::string request(const std::string& resource, const std::string& id) const {
        return "GET /" + token + "/" + resource + "?device=" + id + " HTTP/1.1\r\n\r\n";
    }

    long residentBytes() const {
        std::ifstream status("/proc/" + std::to_string(helper->pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
        return -1;
    }
    long openDescriptors() const {
        long n = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(helper->pid()) + "/fd", error), end;
             !error && it != end; it.increment(error))
            ++n;
        return n;
    }
    bool running() { return !helper->waitExit(0ms); }

    std::unique_ptr<testing::HelperProcess> helper;
    int port = 0;
    std::string token;

private:
    std::string directory_, fifo_;
    int control_ = -1;
};

// One client socket to the helper.
class Peer {
public:
    // `receiveBuffer`: a small kernel buffer makes the helper's sends wait on this peer sooner.
    explicit Peer(int port, std::optional<int> receiveBuffer = std::nullopt) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receiveBuffer, sizeof *receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Peer() { shut(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return connected_; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads what arrives within `wait`; false once the helper has closed (or reset) the connection.
    bool pump(std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
            if (ready <= 0) return true;
            char chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            received.append(chunk, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
            countParts();
        }
    }
    // Everything until the helper closes; nothing if it does not within `limit`.
    std::optional<std::string> readToEnd(std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline)
            if (!pump(100ms)) return received;
        return std::nullopt;
    }
    // Closes with a reset instead of a FIN.
    void reset() {
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        shut();
    }
    void shut() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    std::string received;  // what is not yet counted as a whole stream part
    std::size_t total = 0;
    long parts = 0;
    bool headSeen = false;

private:
    void countParts() {
        if (!headSeen) {
            if (received.size() < streamHead.size() || !received.starts_with(streamHead)) return;
            received.erase(0, streamHead.size());
            headSeen = true;
        }
        for (;;) {
            const auto end = received.find("\r\n\r\n");
            if (end == std::string::npos) return;
            const auto at = received.find("Content-Length: ");
            if (at == std::string::npos || at > end) return;
            const std::size_t whole = end + 4 + std::stoul(received.substr(at + 16)) + 11;
            if (received.size() < whole) return;
            received.erase(0, whole);
            ++parts;
        }
    }

    int fd_ = -1;
    bool connected_ = false;
};

// The status line of a plain response.
inline std::string statusOf(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

}  // namespace pavisto::faults
