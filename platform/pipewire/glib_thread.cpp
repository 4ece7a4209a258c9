#include "platform/pipewire/glib_thread.h"

#include <glib.h>

namespace pavisto::platform::pipewire {
namespace {

using Job = std::function<void()>;

// Released by each post and acquired before a job is touched: GLib's own locks are futexes that
// ThreadSanitizer cannot see, and without this it takes a job handed over for a race.
std::atomic<unsigned> handedOver = 0;

gboolean runJob(gpointer data) {
    handedOver.load(std::memory_order_acquire);
    (*static_cast<Job*>(data))();
    return G_SOURCE_REMOVE;
}

void dropJob(gpointer data) {
    handedOver.load(std::memory_order_acquire);
    delete static_cast<Job*>(data);
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// GLib, GIO and libportal are built without ThreadSanitizer, and GLib's locks are futexes it cannot
// see: every hand-over inside them (a thread pool's queue, GSlice's magazines, GDBus's worker)
// looks like a race to it. Their own calls to the memory functions are left out; our side of each
// hand-over is made visible above.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libportal.so.1\n";
}
#endif

GlibThread::GlibThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([context = context_, loop = loop_] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
}

GlibThread::~GlibThread() {
    quit();
    thread_.join();
    g_main_loop_unref(loop_);
    // Drops what was still queued, with whatever its jobs held.
    g_main_context_unref(context_);
}

void GlibThread::post(std::function<void()> job) {
    // An idle source rather than g_main_context_invoke, which runs at once on the owning thread
    // and so could overtake jobs queued before.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runJob, new Job(std::move(job)), dropJob);
    handedOver.fetch_add(1, std::memory_order_release);
    g_source_attach(source, context_);
    g_source_unref(source);
}

// As a job: a quit that came before the loop ran would be forgotten when it starts.
void GlibThread::quit() {
    post([loop = loop_] { g_main_loop_quit(loop); });
}

}  // namespace pavisto::platform::pipewire
