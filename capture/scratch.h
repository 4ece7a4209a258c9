#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace pavisto {

// A buffer that only grows, so that once frames keep their size nothing is allocated per frame.
// Left uninitialised: most of a worst-case JPEG buffer is never touched and so never resident.
class Scratch {
public:
    // At least `bytes` bytes, or null when memory runs out.
    std::uint8_t* get(std::size_t bytes) {
        if (bytes > size_) {
            data_.reset(new (std::nothrow) std::uint8_t[bytes]);
            size_ = data_ ? bytes : 0;
        }
        return data_.get();
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

}  // namespace pavisto
