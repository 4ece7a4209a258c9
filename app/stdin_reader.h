#pragma once

#include <functional>

namespace pavisto {

// Reads command lines from `fd` until its end (or a failed read), calling `onList` for every line
// that is exactly "list" (a trailing LF or CR LF removed). Returns at the end of input.
void readCommands(int fd, const std::function<void()>& onList);

}  // namespace pavisto
