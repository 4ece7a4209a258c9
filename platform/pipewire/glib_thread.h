#pragma once
// A thread of the camera portal's own, iterating a GLib main context that is the thread-default
// context there: GDBus and libportal deliver their answers to the context that was the default
// where a call was made, so every call into them is made on this thread.

#include <functional>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace pavisto::platform::pipewire {

class GlibThread {
public:
    GlibThread();
    // Ends the loop, if quit() has not, and waits for the thread; what is still queued is dropped
    // then. Not on the thread itself.
    ~GlibThread();
    GlibThread(const GlibThread&) = delete;
    GlibThread& operator=(const GlibThread&) = delete;

    // Runs `job` on the thread, after everything handed over before it, even when called there.
    // Any thread.
    void post(std::function<void()> job);
    // Ends the loop after the jobs handed over before. Any thread.
    void quit();

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace pavisto::platform::pipewire
