#include "platform/modes.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace pavisto::platform {
namespace {

constexpr double smoothRate = 29.9;

// When two formats offer the same size and rate: the ones a stream encodes from planes first,
// where the fewest bytes cross the bus; compressed last.
int costOf(PixelFormat format) {
    switch (format) {
    case PixelFormat::yuyv: return 0;
    case PixelFormat::uyvy: return 1;
    case PixelFormat::nv12: return 2;
    case PixelFormat::i420: return 3;
    case PixelFormat::bgra: return 4;
    case PixelFormat::bgrx: return 5;
    case PixelFormat::rgb24: return 6;
    case PixelFormat::bgr24: return 7;
    case PixelFormat::jpeg: return 8;
    }
    return 9;
}

}  // namespace

double CameraMode::rate() const {
    if (rateNumerator == 0 || rateDenominator == 0) return 0;
    return static_cast<double>(rateNumerator) / rateDenominator;
}

std::vector<std::size_t> rankModes(std::span<const CameraMode> modes) {
    std::vector<std::size_t> order(modes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::erase_if(order, [&](std::size_t i) { return modes[i].width == 0 || modes[i].height == 0; });
    auto key = [&](std::size_t i) {
        const CameraMode& mode = modes[i];
        const bool smooth = mode.rate() >= smoothRate;
        const auto area = static_cast<double>(static_cast<std::uint64_t>(mode.width) * mode.height);
        // Smaller keys first; the two groups order size and rate the other way round.
        return smooth ? std::make_tuple(0, -area, -mode.rate(), costOf(mode.format))
                      : std::make_tuple(1, -mode.rate(), -area, costOf(mode.format));
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    return order;
}

}  // namespace pavisto::platform
