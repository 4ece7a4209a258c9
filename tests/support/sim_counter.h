#pragma once
// Reads back the frame counter the simulator draws into its top bar (platform/sim/pattern.h)
// from a stream part's JPEG, however the stream scaled it: which frame a picture shows. Needs the
// simulator's library (for the layout) and TurboJPEG.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <turbojpeg.h>

#include "platform/sim/pattern.h"

namespace pavisto::testing {

// The counter in `jpeg`, a picture of a simulated device of `width`×`height`; nothing when the
// JPEG does not decode or a segment is neither clearly lit nor clearly dark, or a digit is not one
// the pattern draws, so a misplaced reading fails instead of giving a wrong number.
inline std::optional<std::uint64_t> simFrameCounter(std::string_view jpeg, int width, int height) {
    const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    auto* source = reinterpret_cast<unsigned char*>(const_cast<char*>(jpeg.data()));  // read only
    int w = 0, h = 0, subsampling = 0, colourspace = 0;
    if (!decoder || tjDecompressHeader3(decoder.get(), source, static_cast<unsigned long>(jpeg.size()), &w, &h,
                                        &subsampling, &colourspace) != 0)
        return std::nullopt;
    std::vector<unsigned char> grey(static_cast<std::size_t>(w) * h);
    if (tjDecompress2(decoder.get(), source, static_cast<unsigned long>(jpeg.size()), grey.data(), w, 0, h, TJPF_GRAY,
                      0) != 0)
        return std::nullopt;

    // The digits' geometry as the painter lays it out at full size, mapped onto the scaled picture.
    const platform::sim::PatternLayout layout = platform::sim::patternLayout(width, height);
    const double sx = double(w) / width, sy = double(h) / height;
    // 1 lit, 0 dark, -1 neither: the mean of 3×3 pixels around the point.
    auto lit = [&](double x, double y) {
        const int cx = static_cast<int>(std::lround(x * sx)), cy = static_cast<int>(std::lround(y * sy));
        if (cx < 1 || cy < 1 || cx + 1 >= w || cy + 1 >= h) return -1;
        int sum = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) sum += grey[static_cast<std::size_t>(cy + dy) * w + cx + dx];
        const int mean = sum / 9;  // the bar is 48, the digits 255
        return mean > 170 ? 1 : mean < 110 ? 0 : -1;
    };
    constexpr int segmentsOf[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    const double dw = layout.digitWidth, dh = layout.digitHeight, t = std::max(1, layout.digitHeight / 8);
    const double x0 = layout.topBar.height / 4, y = (layout.topBar.height - layout.digitHeight) / 2;
    std::uint64_t value = 0;
    for (int position = 0; position < platform::sim::counterDigits; ++position) {
        const double x = x0 + position * (dw + layout.digitGap);
        // The middle of each segment, in the painter's order: top, then clockwise, then the middle.
        const double centres[7][2] = {
            {x + dw / 2, y + t / 2},      {x + dw - t / 2, y + dh / 4}, {x + dw - t / 2, y + dh * 3 / 4},
            {x + dw / 2, y + dh - t / 2}, {x + t / 2, y + dh * 3 / 4},  {x + t / 2, y + dh / 4},
            {x + dw / 2, y + dh / 2},
        };
        int mask = 0;
        for (int s = 0; s < 7; ++s) {
            const int on = lit(centres[s][0], centres[s][1]);
            if (on < 0) return std::nullopt;
            mask |= on << s;
        }
        int digit = 0;
        while (digit < 10 && segmentsOf[digit] != mask) ++digit;
        if (digit == 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace pavisto::testing
