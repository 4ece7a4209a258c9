/*
 * Checks a Motion-JPEG stream with a small state machine: the head once, then part header, JPEG
 * and boundary in turn. feed() consumes each piece according to the current stage, so a piece may
 * end anywhere or span several stages. The text stages gather in pending_, which must be empty
 * whenever a stage begins. The first error is final, since feed() stops as soon as one is set.
 */
#include "support/multipart_reader.h"

#include <algorithm>
#include <charconv>

namespace pavisto::testing {

namespace {

constexpr std::string_view partHeadStart = "Content-Type: image/jpeg\r\nContent-Length: ";
constexpr std::string_view boundary = "\r\n--frame\r\n";
constexpr std::size_t longestPartHead = 256;

}  // namespace

bool MultipartReader::fail(const char* why) {
    error_ = why;
    return false;
}

// False means either that more bytes are needed or that the text differs; failed() tells them
// apart. No byte beyond the expected text is taken: with 5 of the boundary's 11 bytes pending, a
// piece of 20 gives up 6 and leaves 14 for the next header.
bool MultipartReader::expect(std::string_view expected, std::string_view& bytes, const char* why) {
    const std::size_t take = std::min(bytes.size(), expected.size() - pending_.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (!expected.starts_with(pending_)) return fail(why);
    if (pending_.size() < expected.size()) return false;
    pending_.clear();
    return true;
}

bool MultipartReader::feed(std::string_view bytes) {
    while (!bytes.empty() && !failed()) {
        switch (stage_) {
        case Stage::head:
            if (expect(expectedStreamHead, bytes, "bad head")) stage_ = Stage::partHead;
            break;
        case Stage::partHead:
            // Headers are short: a byte at a time until the blank line.
            pending_.push_back(bytes.front());
            bytes.remove_prefix(1);
            // Compares only as much of the fixed text as has come, so a wrong header fails at its
            // first differing byte.
            if (!partHeadStart.starts_with(pending_.substr(0, std::min(pending_.size(), partHeadStart.size()))))
                fail("bad part header");
            else if (pending_.size() > longestPartHead)
                fail("part header too long");
            else if (pending_.ends_with("\r\n\r\n"))
                partHeadComplete();
            break;
        case Stage::jpeg: {
            const std::size_t take = std::min(bytes.size(), jpegLeft_);
            const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
            const std::size_t seen = jpegSize_ - jpegLeft_;
            for (std::size_t i = 0; seen + i < 2 && i < take; ++i) firstTwo_[seen + i] = data[i];
            // Only the last two bytes of a piece matter. A single byte shifts the pair along, so
            // an end marker split as FF, then D9, is still recognised.
            for (std::size_t i = take >= 2 ? take - 2 : 0; i < take; ++i) {
                lastTwo_[0] = lastTwo_[1];
                lastTwo_[1] = data[i];
            }
            if (onPicture) picture_.append(bytes.substr(0, take));
            jpegLeft_ -= take;
            bytes.remove_prefix(take);
            if (jpegLeft_ == 0) {
                if (firstTwo_[0] != 0xFF || firstTwo_[1] != 0xD8 || lastTwo_[0] != 0xFF || lastTwo_[1] != 0xD9)
                    fail("part is not one JPEG");
                stage_ = Stage::boundary;
            }
            break;
        }
        case Stage::boundary:
            if (expect(boundary, bytes, "bad boundary")) {
                // Counted before the callback runs, so parts() already includes this picture
                // there. The view handed over is valid only during the call, as picture_ is
                // cleared next.
                ++parts_;
                stage_ = Stage::partHead;
                if (onPicture) onPicture(picture_);
                picture_.clear();
            }
            break;
        }
    }
    return !failed();
}

void MultipartReader::partHeadComplete() {
    // The 4 is the closing blank line: a header ending in "Content-Length: 5120" and that line
    // leaves "5120".
    const std::string_view digits =
        std::string_view(pending_).substr(partHeadStart.size(), pending_.size() - partHeadStart.size() - 4);
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // Parsing must use up all the digits, so a further header line or an overflowing number is
    // refused.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        fail("bad part header");
    } else if (length < 4) {
        fail("part is not one JPEG");
    } else {
        pending_.clear();
        jpegSize_ = jpegLeft_ = length;
        stage_ = Stage::jpeg;
    }
}

}  // namespace pavisto::testing
