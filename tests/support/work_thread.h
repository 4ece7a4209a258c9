#pragma once
// Test support: an io_context run by a thread of its own, standing in for the program's work
// queue, and a patient wait for things other threads do.

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace pavisto::platform::sim::test {

// Generous: these bound waits for threads on a loaded machine, they never measure speed.
inline constexpr auto patience = std::chrono::seconds(20);

class WorkThread {
public:
    WorkThread() : guard_(io.get_executor()), thread_([this] { io.run(); }) {}
    ~WorkThread() {
        guard_.reset();
        io.stop();
        thread_.join();
    }

    // Runs `function` on work and returns its result.
    template <class Function>
    auto run(Function function) -> decltype(function()) {
        std::packaged_task<decltype(function())()> task(std::move(function));
        auto result = task.get_future();
        boost::asio::post(io, [&task] { task(); });
        if (result.wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << "work did not run the task";
            std::abort();
        }
        return result.get();
    }

    bool isWorkThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    std::thread::id id() const { return thread_.get_id(); }

    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Polls `condition` until it holds; false when patience runs out.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace pavisto::platform::sim::test
