#pragma once
// The few buffers a backend copies pictures into, reused once no frame shares them any more: a
// fresh buffer for every picture costs a page fault per page, more than the copy itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pavisto::platform {

// Room a JPEG's buffer keeps beyond its file: a camera's frames vary in length, so one buffer size
// serves many of them.
constexpr std::size_t jpegSlack = 4096;

// Owned by one producer thread.
class PictureBuffers {
public:
    // A buffer of at least `bytes`, uninitialised, that no frame shares: one of the pool where one
    // is free, else a new one, kept while the pool has room. A larger size replaces the pool.
    std::shared_ptr<std::uint8_t[]> take(std::size_t bytes);

private:
    std::vector<std::shared_ptr<std::uint8_t[]>> pool_;
    std::size_t bytes_ = 0;
};

}  // namespace pavisto::platform
