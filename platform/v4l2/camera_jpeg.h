#pragma once
// What a camera's Motion-JPEG buffer must be before it is shown: one whole JPEG file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pavisto::platform::v4l2 {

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

}  // namespace pavisto::platform::v4l2
