/*
 * Drives one blocking IPv4 TCP connection for a test. Bytes read by pump, pumpAtMost and
 * readExactly all pass through take, which counts them and feeds the multipart reader, so the
 * three can be mixed on one connection. readParts and readToEnd repeat pump in 100 ms slices
 * against a deadline of their own, while silentFor and heldBackByOtherEnd only look and consume
 * nothing.
 */
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

namespace pavisto::testing {

Peer::Peer(std::uint16_t port, std::optional<int> receiveBuffer) { connect("127.0.0.1", port, receiveBuffer); }

Peer::Peer(std::uint16_t port, const char* address) { connect(address, port, std::nullopt); }

void Peer::connect(const char* address, std::uint16_t port, std::optional<int> receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because the receive window offered during the TCP handshake depends
    // on the buffer size.
    if (receiveBuffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receiveBuffer, sizeof *receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    // Closing puts fd_ back to -1, which is how connected() reports the failure.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) close();
}

void Peer::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a connection that has gone into an error return; without
        // it SIGPIPE would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Peer::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Peer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Peer::reset() {
    // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void Peer::take(std::string_view bytes) {
    total += bytes.size();
    // Checked before feed(), so the piece that completes a stream's head is kept whole, with any
    // part bytes behind it. An answer that is no stream fails the reader while still in its head
    // and is therefore kept in full.
    if (!stream.headSeen() || stream.failed()) received.append(bytes);
    if (!stream.failed()) stream.feed(bytes);
}

bool Peer::pump(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // Clamped to zero because poll() takes a negative timeout as no limit; with zero it still
        // picks up what has already arrived.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return true;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        take(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
}

bool Peer::pumpAtMost(std::size_t most) {
    char chunk[65536];
    while (most > 0) {
        const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, most), MSG_DONTWAIT);
        if (n == 0) return false;
        // Nothing waiting is not an end: the connection still counts as open.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        take(std::string_view(chunk, static_cast<std::size_t>(n)));
        most -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Peer::readParts(long parts, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stream.parts() < parts) {
        if (std::chrono::steady_clock::now() > deadline || !pump(std::chrono::milliseconds(100))) return false;
    }
    return true;
}

std::optional<std::string> Peer::readToEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
        if (!pump(std::chrono::milliseconds(100))) return received;
    return std::nullopt;
}

std::string Peer::readExactly(std::size_t size) {
    std::string all;
    while (all.size() < size) {
        char chunk[65536];
        // Asking for no more than is missing leaves later bytes in the socket for the next read.
        // This read has no time limit.
        const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, size - all.size()), 0);
        if (n <= 0) break;
        all.append(chunk, static_cast<std::size_t>(n));
        take(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    return all;
}

bool Peer::silentFor(std::chrono::milliseconds quiet) {
    pollfd p{fd_, POLLIN, 0};
    // An orderly end also makes the socket readable, so it counts as noise just like data.
    return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

long Peer::heldBackByOtherEnd() const {
    sockaddr_in mine{}, theirs{};
    socklen_t size = sizeof mine;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return -1;
    size = sizeof theirs;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&theirs), &size) != 0) return -1;
    // The kernel prints an address as its network-order word read in host order, then the port.
    char local[16], remote[16];
    std::snprintf(local, sizeof local, "%08X:%04X", theirs.sin_addr.s_addr, ntohs(theirs.sin_port));
    std::snprintf(remote, sizeof remote, "%08X:%04X", mine.sin_addr.s_addr, ntohs(mine.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        char from[64], to[64];
        unsigned state = 0;
        unsigned long queued = 0;
        // The row number is skipped and not counted, which leaves four conversions; the last is
        // the send queue, in hexadecimal, before the colon.
        if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %lx:", from, to, &state, &queued) == 4 &&
            std::string_view(from) == local && std::string_view(to) == remote)
            return static_cast<long>(queued);
    }
    return -1;
}

}  // namespace pavisto::testing
