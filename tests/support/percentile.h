#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace pavisto::testing {

// The value at `fraction` of the sorted values (nearest rank); 0 for none.
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

template <class Rep, class Period>
double milliseconds(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace pavisto::testing
