#pragma once

#include <string>

namespace pavisto {

// 48 lower-case hex digits from 24 bytes of the kernel's secure random source.
std::string randomToken();

}  // namespace pavisto
