#pragma once
// Reads command lines from the control FIFO on a thread of its own. The FIFO is opened for
// reading and writing, so writers coming and going never end the input.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace pavisto::platform::sim {

class ControlReader {
public:
    static constexpr std::size_t maxLineBytes = 64 * 1024;
    using LineHandler = std::function<void(std::string_view line)>;

    // Opens the FIFO and starts reading; throws std::runtime_error naming the path when it
    // cannot be opened or is not a FIFO. `handler` runs on the reader thread, once per non-blank line.
    ControlReader(const std::string& path, LineHandler handler);
    // Stops and joins the reader thread.
    ~ControlReader();

    ControlReader(const ControlReader&) = delete;
    ControlReader& operator=(const ControlReader&) = delete;

private:
    void run();
    void handle(std::string_view line);

    int fifo_ = -1;
    int wake_ = -1;  // eventfd written by the destructor
    LineHandler handler_;
    std::thread thread_;
};

}  // namespace pavisto::platform::sim
