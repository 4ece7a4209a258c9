#pragma once
// A control FIFO for the simulator in a fresh temporary directory of its own, written the way a
// parent would; removed with the object.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pavisto::testing {

class TempFifo {
public:
    TempFifo() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pavisto-fifo-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        directory_ = pattern;
        path = directory_ + "/control";
        if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
    }
    ~TempFifo() {
        if (writer_ >= 0) ::close(writer_);
        std::filesystem::remove_all(directory_);
    }
    TempFifo(const TempFifo&) = delete;
    TempFifo& operator=(const TempFifo&) = delete;

    // Opens, writes all of `bytes`, closes: each call is a separate writer.
    void write(std::string_view bytes) const {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        writeAll(fd, bytes);
        ::close(fd);
    }
    // Through one writer kept open for the life of the object, as a parent would keep it.
    void send(std::string_view bytes) {
        if (writer_ < 0) writer_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer_, 0);
        writeAll(writer_, bytes);
    }

    std::string path;

private:
    static void writeAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd, bytes.data(), bytes.size());
            ASSERT_GT(written, 0);
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    std::string directory_;
    int writer_ = -1;
};

}  // namespace pavisto::testing
