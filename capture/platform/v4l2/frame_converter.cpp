#include "capture/platform/v4l2/frame_converter.h"

#include <atomic>

#include <libyuv.h>
#include <turbojpeg.h>

namespace pavisto::platform::v4l2 {
namespace {

// Bounds a corrupt JPEG header cannot push the picture buffer past.
constexpr int maxJpegEdge = 8192;
constexpr std::size_t pooledBuffers = 4;

std::uint32_t minimumBytesPerLine(Layout layout, int width) {
    switch (layout) {
    case Layout::bgrx: return 4u * width;
    case Layout::rgb24:
    case Layout::bgr24: return 3u * width;
    case Layout::yuyv:
    case Layout::uyvy: return 2u * ((width + 1) / 2 * 2);
    case Layout::nv12:
    case Layout::i420: return static_cast<std::uint32_t>(width);
    case Layout::mjpeg: return 0;
    }
    return 0;
}

}  // namespace

bool isWholeJpeg(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    while (size > 2 && data[size - 1] == 0x00) --size;
    return data[size - 2] == 0xFF && data[size - 1] == 0xD9;
}

FrameConverter::FrameConverter(PictureFormat format) : format_(format) {
    const std::uint32_t minimum = minimumBytesPerLine(format_.layout, format_.width);
    if (format_.bytesPerLine < minimum) format_.bytesPerLine = minimum;
}

FrameConverter::~FrameConverter() {
    if (decoder_) tjDestroy(decoder_);
}

std::shared_ptr<std::uint8_t[]> FrameConverter::pictureBuffer(std::size_t bytes) {
    if (bytes != poolBytes_) {
        pool_.clear();
        poolBytes_ = bytes;
    }
    for (const auto& buffer : pool_) {
        // Only this pool holds it, so nobody can take a new share: it is ours to write. The fence
        // orders our writes after the last reader's release of its share.
        if (buffer.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return buffer;
        }
    }
    auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(bytes);
    if (pool_.size() < pooledBuffers) pool_.push_back(buffer);
    return buffer;
}

FramePtr FrameConverter::convert(const std::uint8_t* data, std::size_t size) {
    if (!data) return nullptr;
    if (format_.layout == Layout::mjpeg) return convertJpeg(data, size);

    const int width = format_.width;
    const int height = format_.height;
    if (width <= 0 || height <= 0) return nullptr;
    const std::uint64_t stride = format_.bytesPerLine;
    const std::uint64_t rows = static_cast<std::uint64_t>(height);
    const std::uint64_t chromaRows = (rows + 1) / 2;
    std::uint64_t needed = stride * rows;
    if (format_.layout == Layout::nv12) needed += stride * chromaRows;
    if (format_.layout == Layout::i420) needed += 2 * (stride / 2) * chromaRows;
    // A short buffer is a frame the device did not finish; showing it would show garbage.
    if (size < needed) return nullptr;

    const std::size_t dstStride = 4u * width;
    auto pixels = pictureBuffer(dstStride * height);
    std::uint8_t* dst = pixels.get();
    const int srcStride = static_cast<int>(stride);
    const int dstStrideInt = static_cast<int>(dstStride);
    int result = 0;
    switch (format_.layout) {
    case Layout::bgrx:
        result = libyuv::ARGBCopy(data, srcStride, dst, dstStrideInt, width, height);
        // The fourth byte of XBGR32 is padding: make every pixel opaque.
        if (opaqueRow_.size() != static_cast<std::size_t>(width)) opaqueRow_.assign(width, 0xFF);
        if (result == 0) result = libyuv::ARGBCopyYToAlpha(opaqueRow_.data(), 0, dst, dstStrideInt, width, height);
        break;
    case Layout::rgb24: result = libyuv::RAWToARGB(data, srcStride, dst, dstStrideInt, width, height); break;
    case Layout::bgr24: result = libyuv::RGB24ToARGB(data, srcStride, dst, dstStrideInt, width, height); break;
    case Layout::yuyv: result = libyuv::YUY2ToARGB(data, srcStride, dst, dstStrideInt, width, height); break;
    case Layout::uyvy: result = libyuv::UYVYToARGB(data, srcStride, dst, dstStrideInt, width, height); break;
    case Layout::nv12:
        result = libyuv::NV12ToARGB(data, srcStride, data + stride * rows, srcStride, dst, dstStrideInt, width, height);
        break;
    case Layout::i420: {
        const std::uint8_t* u = data + stride * rows;
        const std::uint8_t* v = u + (stride / 2) * chromaRows;
        result = libyuv::I420ToARGB(data, srcStride, u, srcStride / 2, v, srcStride / 2, dst, dstStrideInt, width, height);
        break;
    }
    case Layout::mjpeg: break;
    }
    if (result != 0) return nullptr;
    return std::make_shared<const Frame>(
        Frame{width, height, dstStride, std::shared_ptr<const std::uint8_t>(pixels, pixels.get())});
}

FramePtr FrameConverter::convertJpeg(const std::uint8_t* data, std::size_t size) {
    if (!isWholeJpeg(data, size)) return nullptr;
    if (!decoder_ && !(decoder_ = tjInitDecompress())) return nullptr;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    auto* source = const_cast<unsigned char*>(data);  // TurboJPEG 2.1 takes no const, reads only
    if (tjDecompressHeader3(decoder_, source, size, &width, &height, &subsampling, &colourspace) != 0) return nullptr;
    if (width <= 0 || height <= 0 || width > maxJpegEdge || height > maxJpegEdge) return nullptr;
    const std::size_t dstStride = 4u * width;
    auto pixels = pictureBuffer(dstStride * height);
    // A warning (stray bytes, say) still leaves a whole picture; only errors lose the frame. The
    // scan limit keeps a hostile progressive JPEG from costing unbounded time.
    if (tjDecompress2(decoder_, source, size, pixels.get(), width, static_cast<int>(dstStride), height, TJPF_BGRA,
                      TJFLAG_LIMITSCANS) != 0 &&
        tjGetErrorCode(decoder_) != TJERR_WARNING)
        return nullptr;
    return std::make_shared<const Frame>(
        Frame{width, height, dstStride, std::shared_ptr<const std::uint8_t>(pixels, pixels.get())});
}

}  // namespace pavisto::platform::v4l2
