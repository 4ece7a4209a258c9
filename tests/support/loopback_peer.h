#pragma once
// A plain blocking TCP peer on its own descriptor, as a viewer or a stranger would connect to the
// helper: the test drives it byte by byte and reads what comes back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/multipart_reader.h"

namespace pavisto::testing {

class Peer {
public:
    // Connects to 127.0.0.1:`port`; a small `receiveBuffer` makes the helper's sends to this peer
    // wait sooner. connected() says whether it worked.
    explicit Peer(std::uint16_t port, std::optional<int> receiveBuffer = std::nullopt);
    Peer(std::uint16_t port, const char* address);
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { close(); }

    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }

    // All of `bytes`, or as much as the other side takes before it goes.
    void send(std::string_view bytes);
    void shutdownWrite();
    void close();
    // Closes with a reset instead of an orderly end.
    void reset();

    // Reads what arrives within `wait`; false once the other side has ended the connection.
    bool pump(std::chrono::milliseconds wait);
    // Takes at most `most` bytes of what has already arrived, without waiting; false once the other
    // side has ended the connection.
    bool pumpAtMost(std::size_t most);
    // Reads until the stream has `parts` parts; false when the connection ends or `limit` passes
    // first.
    bool readParts(long parts, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // What `received` holds once the other side ends the connection; nothing when it does not
    // within `limit`.
    std::optional<std::string> readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Exactly `size` more bytes, or fewer when the connection ends first.
    std::string readExactly(std::size_t size);
    // True when nothing arrives and the connection stays open for `quiet`.
    bool silentFor(std::chrono::milliseconds quiet);
    // Bytes the other end has queued for this peer and not had acknowledged: more than zero while
    // it is held back by a peer that does not read. Read from /proc/net/tcp, so only for an end
    // on this host; -1 when that end is not found.
    long heldBackByOtherEnd() const;

    // Everything received, unless it is a Motion-JPEG stream: then only up to the stream's head,
    // and `stream` counts the parts.
    std::string received;
    std::size_t total = 0;  // bytes received
    MultipartReader stream;

private:
    void connect(const char* address, std::uint16_t port, std::optional<int> receiveBuffer);
    void take(std::string_view bytes);

    int fd_ = -1;
};

}  // namespace pavisto::testing
