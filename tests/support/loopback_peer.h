#pragma once
// Test helpers over real loopback sockets: a work queue run by its own thread, and plain blocking
// POSIX peers that the test drives byte by byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace pavisto::testing {

// An io_context run by one thread for the life of the object, like the program's work queue.
class WorkThread {
public:
    WorkThread() : thread_([this] { work.run(); }) {}
    ~WorkThread() { stop(); }

    // Ends the thread; what is still queued is destroyed with the io_context, never run.
    void stop() {
        if (!thread_.joinable()) return;
        guard_.reset();
        work.stop();
        thread_.join();
    }

    // Runs `f` on the work thread and waits for its result.
    template <class F>
    auto run(F f) -> std::invoke_result_t<F> {
        std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
        auto result = task.get_future();
        boost::asio::post(work, [&task] { task(); });
        return result.get();
    }
    // Waits until everything queued so far has run.
    void settle() {
        run([] {});
    }

    boost::asio::io_context work;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
        boost::asio::make_work_guard(work);
    std::thread thread_;
};

// A blocking TCP peer on its own descriptor.
class Peer {
public:
    // Connects to `address`:`port`; fd() is -1 when that failed.
    explicit Peer(std::uint16_t port, const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &to.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { close(); }

    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of an orderly end.
    void reset() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }

    // Everything until the server ends the connection, or nothing when `timeout` passes first.
    std::optional<std::string> readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::string all;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return all;
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Exactly `size` bytes, or fewer when the connection ends first.
    std::string readExactly(std::size_t size) {
        std::string all;
        while (all.size() < size) {
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - all.size()), 0);
            if (n <= 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }
    // True when nothing arrives and the connection stays open for `quiet`.
    bool silentFor(std::chrono::milliseconds quiet) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
    }

private:
    int fd_ = -1;
};

}  // namespace pavisto::testing
