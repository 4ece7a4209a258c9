/*
 * Draws random bytes from the kernel and spells them as hex, throwing if the kernel refuses.
 */
#include "base/token.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/random.h>

namespace pavisto {

std::string randomToken() {
    std::array<std::uint8_t, 24> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // A call may return fewer bytes than asked, so each one requests only what is still
        // missing, placed after what has arrived.
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no secure random source");
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) {
        // High half first: 0x3c gives '3', then 'c'.
        token.push_back(digits[b >> 4]);
        token.push_back(digits[b & 0x0f]);
    }
    return token;
}

}  // namespace pavisto
