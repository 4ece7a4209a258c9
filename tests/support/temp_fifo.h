#pragma once
// Test support: a control FIFO in a fresh temporary directory, written the way a parent would.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pavisto::platform::sim::test {

class TempFifo {
public:
    TempFifo() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sim-fifo-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        directory_ = pattern;
        path = directory_ + "/control";
        if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
    }
    ~TempFifo() { std::filesystem::remove_all(directory_); }

    // Opens, writes all of `bytes`, closes: each call is a separate writer.
    void write(std::string_view bytes) const {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        while (!bytes.empty()) {
            ssize_t written = ::write(fd, bytes.data(), bytes.size());
            ASSERT_GT(written, 0);
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        ::close(fd);
    }

    std::string path;

private:
    std::string directory_;
};

}  // namespace pavisto::platform::sim::test
