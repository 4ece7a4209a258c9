#include "platform/picture_buffers.h"

#include <atomic>

namespace pavisto::platform {
namespace {

// Copied frames held at once: the output's waiting one, the capture's newest, one being encoded for
// the stream and one for a snapshot, and the one being read.
constexpr std::size_t pooledBuffers = 6;

}  // namespace

std::shared_ptr<std::uint8_t[]> PictureBuffers::take(std::size_t bytes) {
    if (bytes > bytes_) {
        pool_.clear();
        bytes_ = bytes;
    }
    for (const auto& buffer : pool_) {
        // Only this pool holds it, so nobody can take a new share: it is ours to write. The fence
        // orders our writes after the last reader's release of its share.
        if (buffer.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return buffer;
        }
    }
    auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(bytes_);
    if (pool_.size() < pooledBuffers) pool_.push_back(buffer);
    return buffer;
}

}  // namespace pavisto::platform
