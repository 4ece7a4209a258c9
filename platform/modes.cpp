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

// Common sizes, largest first: what cameras and their viewers agree on.
constexpr Extent commonSizes[] = {{1920, 1080}, {1600, 1200}, {1280, 960}, {1280, 720}, {1024, 768}, {800, 600},
                                  {640, 480},   {640, 360},   {320, 240},  {320, 180},  {160, 120}};
constexpr Extent largestAsked{1920, 1080};

bool within(std::uint32_t value, std::uint32_t least, std::uint32_t most, std::uint32_t step) {
    return value >= least && value <= most && (value - least) % std::max<std::uint32_t>(step, 1) == 0;
}

// The value in the range nearest `wanted`, on its steps.
std::uint32_t nearest(std::uint32_t wanted, std::uint32_t least, std::uint32_t most, std::uint32_t step) {
    if (most < least) return least;
    const std::uint32_t clamped = std::clamp(wanted, least, most);
    return least + (clamped - least) / std::max<std::uint32_t>(step, 1) * std::max<std::uint32_t>(step, 1);
}

// a < b as numbers, for fractions with non-zero denominators.
bool slower(Rate a, Rate b) {
    return static_cast<std::uint64_t>(a.numerator) * b.denominator < static_cast<std::uint64_t>(b.numerator) * a.denominator;
}

}  // namespace

std::vector<Extent> sizesWithin(Extent least, Extent most, Extent step) {
    std::vector<Extent> sizes;
    for (const Extent& size : commonSizes)
        if (within(size.width, least.width, most.width, step.width) &&
            within(size.height, least.height, most.height, step.height))
            sizes.push_back(size);
    if (sizes.empty())
        sizes.push_back({nearest(largestAsked.width, least.width, most.width, step.width),
                         nearest(largestAsked.height, least.height, most.height, step.height)});
    return sizes;
}

Rate rateWithin(Rate slowest, Rate fastest) {
    constexpr Rate thirty{30, 1};
    if (slowest.denominator == 0 || fastest.denominator == 0) return thirty;
    if (slower(fastest, slowest)) std::swap(fastest, slowest);
    if (slower(fastest, thirty)) return fastest;
    if (slower(thirty, slowest)) return slowest;
    return thirty;
}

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
