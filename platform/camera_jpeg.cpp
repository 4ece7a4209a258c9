/*
 * Turns a camera's buffer into a JPEG frame, or refuses it, without decoding its pixels. Reading
 * has three steps: find trims the padding, walks the segments up to the scan and has TurboJPEG
 * parse the header; copy writes the file into a buffer of fileSize() bytes; frameOf wraps that
 * buffer as a Frame. find returns offsets into the caller's bytes, so copy must be given the same
 * bytes, unchanged. Between frames a reader keeps only its decompressor; the Huffman segments are
 * shared by all readers.
 */
#include "platform/camera_jpeg.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>

#include <turbojpeg.h>

namespace pavisto::platform {

namespace {

constexpr std::uint8_t markerStart = 0xFF;
constexpr std::uint8_t startOfImage = 0xD8;
constexpr std::uint8_t endOfImage = 0xD9;
constexpr std::uint8_t startOfScan = 0xDA;
constexpr std::uint8_t defineHuffmanTables = 0xC4;

// Markers that stand alone, without a length: TEM and the restart markers.
bool standalone(std::uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

// One table: its class and number (0x00 luminance DC, 0x10 luminance AC, 0x01 and 0x11 the
// chrominance ones), the count of codes of each length 1-16, then the values.
struct HuffmanTable {
    std::uint8_t classAndNumber;
    std::array<std::uint8_t, 16> counts;
    std::span<const std::uint8_t> values;
};

// Both DC tables use these twelve values and differ only in their counts, which must add up to the
// number of values: 1+5 and six ones, or 3 and nine ones.
constexpr std::uint8_t dcValues[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint8_t luminanceAcValues[] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};
constexpr std::uint8_t chrominanceAcValues[] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

// In the order a JPEG encoder writes them for a colour picture: DC then AC of the luminance, then
// of the chrominance.
constexpr HuffmanTable standardTables[] = {
    {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, dcValues},
    {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}, luminanceAcValues},
    {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, dcValues},
    {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}, chrominanceAcValues},
};

std::string huffmanSegments() {
    std::string out;
    for (const HuffmanTable& table : standardTables) {
        // The length field counts its own two bytes but not the marker: 2+1+16+12 = 31 for a DC
        // table and 2+1+16+162 = 181 for an AC one. With their markers the four segments take 432
        // bytes.
        const std::size_t length = 2 + 1 + table.counts.size() + table.values.size();
        out += static_cast<char>(markerStart);
        out += static_cast<char>(defineHuffmanTables);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
        out += static_cast<char>(table.classAndNumber);
        out.append(table.counts.begin(), table.counts.end());
        out.append(table.values.begin(), table.values.end());
    }
    return out;
}

}  // namespace

std::size_t wholeJpegLength(const std::uint8_t* data, std::size_t size) {
    // Four bytes are the least that hold both markers. The trimming below stops at four as well,
    // so the end marker looked for never overlaps the start marker.
    if (size < 4 || data[0] != markerStart || data[1] != startOfImage) return 0;
    while (size > 4 && data[size - 1] == 0x00) --size;
    return data[size - 2] == markerStart && data[size - 1] == endOfImage ? size : 0;
}

std::optional<JpegSegments> jpegSegments(const std::uint8_t* data, std::size_t size) {
    JpegSegments found;
    // These two bytes are skipped unread, so the caller must have checked them, as find does
    // through wholeJpegLength.
    std::size_t at = 2;  // past the start-of-image marker
    while (at + 1 < size) {
        if (data[at] != markerStart) return std::nullopt;
        // Any number of fill bytes may come before a marker.
        while (at + 1 < size && data[at + 1] == markerStart) ++at;
        if (at + 1 >= size) return std::nullopt;
        const std::uint8_t marker = data[at + 1];
        // After fill bytes `at` stands on the last 0xFF, right before the marker code, so tables
        // put in at scanStart follow the fill and directly precede the scan's marker.
        if (marker == startOfScan) {
            found.scanStart = at;
            return found;
        }
        // 0xFF 0x00 is an escaped data byte, which belongs inside a scan; an end or a second start
        // here means that no scan came first.
        if (marker == endOfImage || marker == startOfImage || marker == 0x00) return std::nullopt;
        if (standalone(marker)) {
            at += 2;
            continue;
        }
        if (at + 3 >= size) return std::nullopt;
        // High byte first, counting its own two bytes but not the marker: FF E0 00 10 at offset 2
        // gives 16, so the next marker is expected at 2+2+16 = 20. A length that reaches past the
        // end stops the loop, and the result is nothing.
        const std::size_t length = static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3];
        if (length < 2) return std::nullopt;
        if (marker == defineHuffmanTables) found.huffmanTables = true;
        at += 2 + length;
    }
    return std::nullopt;
}

std::string_view standardHuffmanTables() {
    // Built once, on the first call, even when threads race to it; it lives until the program
    // ends, so the views handed out stay valid.
    static const std::string segments = huffmanSegments();
    return segments;
}

CameraJpegReader::~CameraJpegReader() {
    if (decoder_) tjDestroy(decoder_);
}

std::size_t CameraJpegReader::Found::fileSize() const {
    return length + (addTables ? standardHuffmanTables().size() : 0);
}

std::optional<CameraJpegReader::Found> CameraJpegReader::find(const std::uint8_t* data, std::size_t size, int width,
                                                              int height) {
    const std::size_t length = wholeJpegLength(data, size);
    if (length == 0) return std::nullopt;
    const auto segments = jpegSegments(data, length);
    if (!segments) return std::nullopt;
    // A failed start leaves decoder_ null, so this buffer is refused and the next one tries again.
    if (!decoder_ && !(decoder_ = tjInitDecompress())) return std::nullopt;
    int headerWidth = 0, headerHeight = 0, subsampling = 0, colourspace = 0;
    auto* source = const_cast<unsigned char*>(data);  // TurboJPEG 2.1 takes no const, reads only
    // Only a picture of the size the stream was set up for, in a colour space a camera sends.
    if (tjDecompressHeader3(decoder_, source, length, &headerWidth, &headerHeight, &subsampling, &colourspace) != 0 ||
        headerWidth != width || headerHeight != height || (colourspace != TJCS_YCbCr && colourspace != TJCS_GRAY))
        return std::nullopt;
    return Found{length, segments->scanStart, !segments->huffmanTables};
}

void CameraJpegReader::copy(const std::uint8_t* data, const Found& found, std::uint8_t* out) {
    // As it came, with the standard Huffman tables put in before the scan where the camera left
    // them out.
    const std::string_view tables = found.addTables ? standardHuffmanTables() : std::string_view();
    // With the scan at 600 in a 50000-byte picture without tables, 600 bytes go first, then 432 of
    // tables, then the other 49400: 50432 in all, which is what fileSize() gives.
    std::memcpy(out, data, found.scanStart);
    out = std::copy(tables.begin(), tables.end(), out + found.scanStart);
    std::memcpy(out, data + found.scanStart, found.length - found.scanStart);
}

FramePtr CameraJpegReader::read(const std::uint8_t* data, std::size_t size, int width, int height,
                                std::chrono::steady_clock::time_point capturedAt) {
    // The new buffer is left uninitialised, since copy writes each of its bytes.
    return read(data, size, width, height, capturedAt,
                [](std::size_t bytes) { return std::make_shared_for_overwrite<std::uint8_t[]>(bytes); });
}

FramePtr CameraJpegReader::frameOf(std::shared_ptr<std::uint8_t[]> bytes, std::size_t size, int width, int height,
                                   std::chrono::steady_clock::time_point capturedAt) {
    const std::uint8_t* file = bytes.get();
    Frame frame;
    frame.format = PixelFormat::jpeg;
    frame.width = width;
    frame.height = height;
    frame.size = size;
    // The aliasing constructor shares ownership of the array while pointing at its first byte, so
    // the buffer lives as long as any copy of this pointer. The stride and chroma fields stay
    // zero, which wellFormed accepts for a JPEG.
    frame.data = std::shared_ptr<const std::uint8_t>(std::move(bytes), file);
    frame.capturedAt = capturedAt;
    return std::make_shared<const Frame>(std::move(frame));
}

}  // namespace pavisto::platform
