#pragma once
// What a camera's Motion-JPEG buffer must be before it is shown: one whole JPEG file of the
// negotiated size, with Huffman tables. Every backend's camera JPEGs go through CameraJpegReader.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/frame.h"

namespace pavisto::platform {

// The length of the JPEG at the start of `data`, up to and including its end-of-image marker, or
// 0 when it does not start with its start-of-image marker or does not end with its end marker
// (zero padding after it allowed): cameras hand out cut-off pictures when USB drops packets.
std::size_t wholeJpegLength(const std::uint8_t* data, std::size_t size);

struct JpegSegments {
    std::size_t scanStart = 0;       // where the first start-of-scan marker begins
    bool huffmanTables = false;      // a DHT segment comes before it
};

// Walks the marker segments of a JPEG before its first scan; nothing when they run off the end,
// break the marker syntax, or there is no scan.
std::optional<JpegSegments> jpegSegments(const std::uint8_t* data, std::size_t size);

// The standard Huffman tables (the JPEG standard's tables K.3 to K.6) as four DHT segments: what a
// Motion-JPEG frame means when it carries none, as many USB cameras send them, and what a
// decoder that follows the JPEG file format (a browser's) needs to be told.
std::string_view standardHuffmanTables();

// Reads one stream's camera JPEGs into frames; it keeps a TurboJPEG decompressor (made on first
// use) for their headers, so one reader serves one thread.
class CameraJpegReader {
public:
    CameraJpegReader() = default;
    ~CameraJpegReader();
    CameraJpegReader(const CameraJpegReader&) = delete;
    CameraJpegReader& operator=(const CameraJpegReader&) = delete;

    // The JPEG frame of the `size` bytes at `data`, or null when they are not one whole JPEG (cut
    // off, broken markers) whose header decodes to a `width` x `height` picture in YCbCr or grey.
    // Its file is copied into `allocate(bytes)`, a buffer of at least `bytes` that no Frame
    // shares; by default a new one.
    template <class Allocate>
    FramePtr read(const std::uint8_t* data, std::size_t size, int width, int height,
                  std::chrono::steady_clock::time_point capturedAt, Allocate&& allocate) {
        const auto found = find(data, size, width, height);
        if (!found) return nullptr;
        std::shared_ptr<std::uint8_t[]> bytes = std::forward<Allocate>(allocate)(found->fileSize());
        if (!bytes) return nullptr;
        copy(data, *found, bytes.get());
        return frameOf(std::move(bytes), found->fileSize(), width, height, capturedAt);
    }
    FramePtr read(const std::uint8_t* data, std::size_t size, int width, int height,
                  std::chrono::steady_clock::time_point capturedAt);

private:
    // A whole JPEG found in a buffer: how long it is there, and how long its file is once copied.
    struct Found {
        std::size_t length = 0;      // in the buffer, without the padding after it
        std::size_t scanStart = 0;
        bool addTables = false;      // the standard Huffman tables go in before the scan
        std::size_t fileSize() const;
    };

    // The JPEG at the start of the bytes, where `read` takes one.
    std::optional<Found> find(const std::uint8_t* data, std::size_t size, int width, int height);
    // Writes the file at `out`, which has room for found.fileSize() bytes.
    static void copy(const std::uint8_t* data, const Found& found, std::uint8_t* out);

    static FramePtr frameOf(std::shared_ptr<std::uint8_t[]> bytes, std::size_t size, int width, int height,
                            std::chrono::steady_clock::time_point capturedAt);

    void* decoder_ = nullptr;  // tjhandle
};

}  // namespace pavisto::platform
