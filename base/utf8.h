#pragma once

#include <string>
#include <string_view>

namespace pavisto {

// `bytes` as valid UTF-8, every invalid sequence replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);

}  // namespace pavisto
