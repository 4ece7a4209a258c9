#include "platform/pipewire/glib_thread.h"

#include <glib.h>

namespace pavisto::platform::pipewire {
namespace {

struct Job {
    std::function<void()> run;
    std::atomic<unsigned>& handedOver;
};

gboolean runJob(gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->handedOver.load(std::memory_order_acquire);
    job->run();
    return G_SOURCE_REMOVE;
}

void dropJob(gpointer data) { delete static_cast<Job*>(data); }

}  // namespace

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
    handedOver_.load(std::memory_order_acquire);
    g_main_loop_unref(loop_);
    // Drops what was still queued, with whatever its jobs held.
    g_main_context_unref(context_);
}

void GlibThread::post(std::function<void()> job) {
    // An idle source rather than g_main_context_invoke, which runs at once on the owning thread
    // and so could overtake jobs queued before.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runJob, new Job{std::move(job), handedOver_}, dropJob);
    handedOver_.fetch_add(1, std::memory_order_release);
    g_source_attach(source, context_);
    g_source_unref(source);
}

// As a job: a quit that came before the loop ran would be forgotten when it starts.
void GlibThread::quit() {
    post([loop = loop_] { g_main_loop_quit(loop); });
}

}  // namespace pavisto::platform::pipewire
