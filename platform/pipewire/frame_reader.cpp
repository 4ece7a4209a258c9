/*
 * Checks that a PipeWire buffer holds a whole picture and wraps it as a Frame, either copied or
 * borrowed. Raw pictures go through planesOf(), which locates each plane and proves its rows lie
 * inside the buffer, and then frameOver(), which ties the plane pointers to whatever owns the
 * bytes. read() gives it a fresh copy as owner, lend() the caller's holder. JPEGs skip the plane
 * work and go to the JPEG reader, in read() alone.
 */
#include "platform/pipewire/frame_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include "platform/plane_layout.h"

namespace pavisto::platform::pipewire {
namespace {

// One plane as found in a buffer. block() leaves `rows` at 0, and planesOf() fills it in once it
// knows which plane this is.
struct Plane {
    const std::uint8_t* bytes = nullptr;
    std::size_t stride = 0;
    std::size_t rows = 0;
    std::size_t available = 0;  // bytes from `bytes` to the end of its data
};

// The bytes a data block holds, from its chunk's offset.
Plane block(const spa_data& data) {
    if (!data.data || !data.chunk) return {};
    // The offset is wrapped into the block and the size cut at its end, so `available` cannot
    // reach past the mapping: with maxsize 4096, offset 5000 becomes 904 and a size of 4096
    // becomes 3192. The 1 avoids dividing by zero for an empty block, which then has nothing
    // available.
    const std::size_t offset = data.chunk->offset % (data.maxsize ? data.maxsize : 1);
    std::size_t size = data.chunk->size;
    if (offset + size > data.maxsize) size = data.maxsize - offset;
    // A zero or negative stride becomes 0, which planesOf() takes as "not named" and replaces with
    // a tight one.
    const auto stride = data.chunk->stride > 0 ? static_cast<std::size_t>(data.chunk->stride) : 0;
    return {static_cast<const std::uint8_t*>(data.data) + offset, stride, 0, size};
}

}  // namespace

std::chrono::steady_clock::time_point madeAt(const spa_buffer& buffer, std::chrono::steady_clock::time_point now) {
    const auto* header =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
    // No header is found where the stream did not get that metadata, and a time of zero or less is
    // no stamp.
    if (!header || header->pts <= 0) return now;
    const std::chrono::steady_clock::time_point stamped{std::chrono::nanoseconds(header->pts)};
    // With `now` at 10.00 s, a stamp of 9.96 s is kept, while 10.01 s and 9.40 s both give `now`.
    // A stamp from another clock mostly falls outside this window.
    if (stamped > now || now - stamped > std::chrono::milliseconds(500)) return now;
    return stamped;
}

namespace {

// A raw picture's planes, at most three.
struct Planes {
    std::array<Plane, 3> at;
    int count = 0;
};

// A raw picture's planes in `buffer`, each checked to hold its rows; nothing when the buffer does
// not hold a whole picture of the negotiated format.
std::optional<Planes> planesOf(const Negotiated& format, const spa_buffer& buffer) {
    if (buffer.n_datas == 0) return std::nullopt;
    const Plane first = block(buffer.datas[0]);
    if (!first.bytes || first.available == 0) return std::nullopt;
    Planes planes;
    planes.count = planeCount(format.format);
    // Fewer blocks than planes means the planes are taken to follow one another in the first
    // block, and their places are computed from the luma stride.
    const bool oneBlock = buffer.n_datas < static_cast<std::uint32_t>(planes.count);
    Plane& luma = planes.at[0];
    luma = first;
    // A node that names no stride lays the planes out tightly.
    if (luma.stride == 0) luma.stride = oneBlock ? leastBlockStride(format.format, format.width)
                                                 : rowBytes(format.format, format.width);
    luma.rows = planeRows(format.format, format.height);
    for (int i = 1; i < planes.count; ++i) {
        Plane& chroma = planes.at[i];
        if (!oneBlock) {
            chroma = block(buffer.datas[i]);
            if (chroma.stride == 0) chroma.stride = rowBytes(format.format, format.width, i);
        } else {
            const std::size_t offset = planeOffsetIn(format.format, luma.stride, format.height, i);
            // Also keeps the subtraction below from wrapping round to a huge size.
            if (offset >= first.available) return std::nullopt;
            chroma = {first.bytes + offset, chromaStrideIn(format.format, luma.stride), 0, first.available - offset};
        }
        chroma.rows = planeRows(format.format, format.height, i);
    }
    for (int i = 0; i < planes.count; ++i) {
        const Plane& plane = planes.at[i];
        // The last row needs only its pixels, not the padding after them.
        const std::size_t pixels = rowBytes(format.format, format.width, i);
        // With a stride of 704, 640 bytes of pixels and 480 rows, 704 * 479 + 640 = 337856 bytes
        // are enough, not the full 337920. read() relies on this when it copies.
        if (!plane.bytes || plane.stride < pixels || plane.available < plane.stride * (plane.rows - 1) + pixels)
            return std::nullopt;
    }
    return planes;
}

// A frame of `format` whose planes start at `starts` and lie as `planes` say, with bytes that
// `owner` keeps.
FramePtr frameOver(const Negotiated& format, const Planes& planes, const std::array<const std::uint8_t*, 3>& starts,
                   std::shared_ptr<const void> owner, std::chrono::steady_clock::time_point capturedAt) {
    auto frame = std::make_shared<Frame>();
    frame->format = format.format;
    frame->width = format.width;
    frame->height = format.height;
    frame->capturedAt = capturedAt;
    frame->matrix = format.matrix;
    frame->range = format.range;
    // Shares ownership with `owner` but points at the first plane, so the bytes live as long as
    // any copy of this pointer. The chroma pointers below lean on the same owner.
    frame->data = std::shared_ptr<const std::uint8_t>(std::move(owner), starts[0]);
    frame->stride = planes.at[0].stride;
    if (planes.count > 1) frame->chromaStride = planes.at[1].stride;
    for (int i = 1; i < planes.count; ++i) frame->chroma[i - 1] = starts[i];
    // The finished frame must still pass the general check on frames; otherwise it is dropped
    // here, and its share of `owner` with it.
    return wellFormed(*frame) ? frame : nullptr;
}

}  // namespace

FramePtr FrameReader::read(const Negotiated& format, const spa_buffer& buffer,
                           std::chrono::steady_clock::time_point capturedAt) {
    if (format.format == PixelFormat::jpeg) {
        if (buffer.n_datas == 0) return nullptr;
        const Plane first = block(buffer.datas[0]);
        if (!first.bytes || first.available == 0) return nullptr;
        // The JPEG reader gets its memory through the callback, from the same pool as raw copies,
        // with jpegSlack bytes added to what it asks for.
        return jpegs_.read(first.bytes, first.available, format.width, format.height, capturedAt,
                           [&](std::size_t bytes) { return copies_.take(bytes + jpegSlack); });
    }
    const auto planes = planesOf(format, buffer);
    if (!planes) return nullptr;
    // Each plane gets full rows, padding included, so strides carry over unchanged: 640 * 480 and
    // 640 * 240 make 460800 bytes, the second plane starting at 307200.
    std::size_t total = 0;
    for (int i = 0; i < planes->count; ++i) total += planes->at[i].stride * planes->at[i].rows;
    // Rows' padding past the last row's pixels is left as it was: nothing reads it.
    std::shared_ptr<std::uint8_t[]> bytes = copies_.take(total);
    std::array<const std::uint8_t*, 3> starts{};
    std::size_t at = 0;
    for (int i = 0; i < planes->count; ++i) {
        const Plane& plane = planes->at[i];
        // The smaller of the two sizes matters both ways: a block may end before the last row's
        // padding, and in a shared block `available` runs on into the next planes.
        std::memcpy(bytes.get() + at, plane.bytes, std::min(plane.available, plane.stride * plane.rows));
        starts[i] = bytes.get() + at;
        // Advances by the full plane even where fewer bytes were copied, matching how `total` was
        // summed.
        at += plane.stride * plane.rows;
    }
    return frameOver(format, *planes, starts, std::move(bytes), capturedAt);
}

// Copies nothing and touches no reader state. On every null return `holder` is let go with the
// call, so the buffer is not kept by a frame that never came to be.
FramePtr FrameReader::lend(const Negotiated& format, const spa_buffer& buffer,
                           std::chrono::steady_clock::time_point capturedAt, std::shared_ptr<const void> holder) {
    if (format.format == PixelFormat::jpeg) return nullptr;
    const auto planes = planesOf(format, buffer);
    if (!planes) return nullptr;
    std::array<const std::uint8_t*, 3> starts{};
    // The planes may lie in separate blocks here, so `holder` has to keep the whole buffer and not
    // just its first block.
    for (int i = 0; i < planes->count; ++i) starts[i] = planes->at[i].bytes;
    return frameOver(format, *planes, starts, std::move(holder), capturedAt);
}

}  // namespace pavisto::platform::pipewire
