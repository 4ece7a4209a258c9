#include "app/stdin_reader.h"

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <unistd.h>

namespace pavisto {

namespace {

// No command is longer than this; a longer line is kept only as far as needed to know it is not
// one, so a parent (or anyone else) writing an endless line costs no memory.
constexpr std::size_t longestKept = 8;

struct LineBuffer {
    std::string text;
    bool overlong = false;

    void append(std::string_view bytes) {
        if (overlong) return;
        if (text.size() + bytes.size() > longestKept) {
            overlong = true;
            return;
        }
        text.append(bytes);
    }
    // `terminated`: the line ended with LF (never stored), so a CR before it is part of a CR LF.
    bool isList(bool terminated) const {
        if (overlong) return false;
        std::string_view line = text;
        if (terminated && line.ends_with('\r')) line.remove_suffix(1);
        return line == "list";
    }
    void clear() {
        text.clear();
        overlong = false;
    }
};

}  // namespace

void readCommands(int fd, const std::function<void()>& onList) {
    std::array<char, 4096> chunk;
    LineBuffer line;
    bool pending = false;  // a final line without terminator still counts
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
        while (!bytes.empty()) {
            const auto lf = bytes.find('\n');
            line.append(bytes.substr(0, lf));
            pending = true;
            if (lf == std::string_view::npos) break;
            if (line.isList(true)) onList();
            line.clear();
            pending = false;
            bytes.remove_prefix(lf + 1);
        }
    }
    if (pending && line.isList(false)) onList();
}

}  // namespace pavisto
