// A camera's buffers on arbitrary bytes: whatever a device hands over is either refused or becomes
// a frame that is well formed, whose stream JPEG and snapshot rows can be made without harm, and a
// JPEG frame is whole (its markers, its negotiated size, Huffman tables before its scan).
//
// Input: one byte for the format (its top bit: frames may hold the driver's buffer), two for the
// negotiated width and two for the height (both kept small), then the buffer as the driver filled it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/camera_jpeg.h"
#include "platform/v4l2/frame_reader.h"
#include "capture/rgba_rows.h"
#include "capture/stream_encoder.h"

namespace {

using namespace pavisto;
using platform::PixelFormat;

constexpr PixelFormat formats[] = {PixelFormat::jpeg, PixelFormat::yuyv, PixelFormat::uyvy,  PixelFormat::nv12,
                                   PixelFormat::i420, PixelFormat::bgrx, PixelFormat::rgb24, PixelFormat::bgr24};
// Large enough for JPEGs of several blocks, small enough that one run stays fast; 1600 is past the
// stream size, so the scaling path runs too.
constexpr int maxEdge = 1600;

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

int edge(const std::uint8_t* bytes) { return 1 + (bytes[0] << 8 | bytes[1]) % maxEdge; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const PixelFormat format = formats[data[0] % std::size(formats)];
    const int width = edge(data + 1), height = edge(data + 3);
    data += 5;
    size -= 5;

    platform::v4l2::FrameReader reader({format, width, height, 0}, (data[-5] & 0x80) != 0);
    // Not owned: the frame dies with this run.
    const platform::FramePtr frame =
        reader.read({std::shared_ptr<void>(), data}, size, std::chrono::steady_clock::now());
    if (!frame) return 0;
    require(platform::wellFormed(*frame), "a delivered frame is well formed");
    require(frame->format == format && frame->width == width && frame->height == height,
            "a frame has the negotiated format and size");
    if (format == PixelFormat::jpeg) {
        const std::uint8_t* jpeg = frame->data.get();
        require(platform::wholeJpegLength(jpeg, frame->size) == frame->size, "a JPEG frame is whole");
        const auto segments = platform::jpegSegments(jpeg, frame->size);
        require(segments && segments->huffmanTables, "a JPEG frame has Huffman tables before its scan");
    }

    static StreamEncoder encoder;
    if (const auto jpeg = encoder.streamJpeg(*frame)) require(!jpeg->empty(), "a stream JPEG has bytes");
    RgbaRows rows(*frame);
    if (rows) {
        require(rows.width() == width && rows.height() == height, "snapshot rows have the frame's size");
        for (int y : {0, height / 2, height - 1}) rows.row(y);
    }
    return 0;
}
