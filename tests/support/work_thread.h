#pragma once
// An io_context run by a thread of its own for the life of the object, standing in for the
// program's work queue.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <type_traits>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/wait_until.h"

namespace pavisto::testing {

class WorkThread {
public:
    WorkThread() : thread_([this] { io.run(); }) {}
    ~WorkThread() { stop(); }
    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;

    // Ends the thread; what is still queued is destroyed with the io_context, never run.
    void stop() {
        if (!thread_.joinable()) return;
        guard_.reset();
        io.stop();
        thread_.join();
    }

    // Runs `f` on the work thread and waits for its result. A queue stuck for longer than
    // `patience` ends the test program: nothing after it could be trusted.
    template <class F>
    auto run(F f) -> std::invoke_result_t<F> {
        std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
        auto result = task.get_future();
        boost::asio::post(io, [&task] { task(); });
        if (result.wait_for(patience) != std::future_status::ready) {
            std::fputs("the work thread did not run a task in time\n", stderr);
            std::abort();
        }
        return result.get();
    }
    // Waits until everything queued so far has run.
    void settle() {
        run([] {});
    }

    bool isWorkThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    std::thread::id id() const { return thread_.get_id(); }

    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io);
    std::thread thread_;
};

}  // namespace pavisto::testing
