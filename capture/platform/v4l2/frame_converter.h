#pragma once
// Turns one filled capture buffer into a BGRA Frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/platform/frame.h"
#include "capture/platform/v4l2/formats.h"

namespace pavisto::platform::v4l2 {

// The negotiated picture as the driver describes it.
struct PictureFormat {
    Layout layout = Layout::yuyv;
    int width = 0;
    int height = 0;
    std::uint32_t bytesPerLine = 0;  // of the first plane; 0 when the driver leaves it to us
};

// Owned by one capture thread. Keeps the JPEG decoder and a few picture buffers; a buffer is
// written again only once no Frame shares it any more, so delivered Frames never change.
class FrameConverter {
public:
    explicit FrameConverter(PictureFormat format);
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // The picture in `data`, or null when the buffer is short or holds no whole picture.
    FramePtr convert(const std::uint8_t* data, std::size_t size);

private:
    FramePtr convertJpeg(const std::uint8_t* data, std::size_t size);
    std::shared_ptr<std::uint8_t[]> pictureBuffer(std::size_t bytes);

    PictureFormat format_;
    void* decoder_ = nullptr;  // tjhandle, made on first use
    std::vector<std::shared_ptr<std::uint8_t[]>> pool_;
    std::size_t poolBytes_ = 0;
    std::vector<std::uint8_t> opaqueRow_;
};

// A JPEG that starts with its start-of-image marker and ends with its end-of-image marker
// (zero padding after it allowed): cameras hand out cut-off pictures when USB drops packets.
bool isWholeJpeg(const std::uint8_t* data, std::size_t size);

}  // namespace pavisto::platform::v4l2
