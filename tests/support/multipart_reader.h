#pragma once
// Reads a Motion-JPEG stream as it arrives, in pieces of any size, without keeping its pictures
// unless asked to: the stream head once, then parts of one JPEG each, every part ending with the
// boundary line.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pavisto::testing {

// The head of the helper's streams, byte for byte: 129 bytes ending with the first boundary.
inline constexpr std::string_view expectedStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: close\r\n"
    "\r\n"
    "--frame\r\n";

class MultipartReader {
public:
    // Takes the next bytes; false once the bytes are not such a stream (then error() says where,
    // and later bytes are ignored).
    bool feed(std::string_view bytes);

    bool headSeen() const { return stage_ != Stage::head; }
    // Whole parts read so far.
    long parts() const { return parts_; }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

    // When set, each part's whole JPEG is handed to it once the part's boundary has come.
    std::function<void(std::string_view jpeg)> onPicture;

private:
    enum class Stage { head, partHead, jpeg, boundary };

    bool fail(const char* why);
    // Moves what `bytes` holds of the fixed text `expected` into pending_; true once all of it has
    // come. A byte that differs fails the stream with `why`.
    bool expect(std::string_view expected, std::string_view& bytes, const char* why);
    // The blank line ended a part's header: its length, then its JPEG.
    void partHeadComplete();

    Stage stage_ = Stage::head;
    std::string pending_;  // the part of the head, a part's header or the boundary seen so far
    std::size_t jpegSize_ = 0;
    std::size_t jpegLeft_ = 0;
    unsigned char firstTwo_[2] = {0, 0};  // to check the start-of-image marker
    unsigned char lastTwo_[2] = {0, 0};   // and the end-of-image marker
    long parts_ = 0;
    std::string picture_;  // the JPEG so far, only for onPicture
    std::string error_;
};

}  // namespace pavisto::testing
