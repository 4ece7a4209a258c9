// The helper's start-up, the same for every program: the main thread starts the rest, then only
// waits; everything else runs on `work`.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <malloc.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/events.h"
#include "base/token.h"
#include "app/devices.h"
#include "app/housekeeping.h"
#include "app/app.h"
#include "app/helper_main.h"
#include "app/listening.h"
#include "app/stdin_reader.h"

namespace pavisto {

void runHelper(PlatformOpener openPlatform) try {
    // Frames and snapshots are megabytes each. A fixed threshold keeps them in their own mappings,
    // returned to the system when freed; glibc's sliding one would keep tens of MiB of freed
    // frames in its heap for the life of the process.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    // Every viewer holds a descriptor; the soft limit is often far below what the system allows.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    boost::asio::io_context work(1);
    auto keepRunning = boost::asio::make_work_guard(work);
    std::thread([&work] { work.run(); }).detach();

    EventChannel events;
    SteadyClock clock;
    const std::string token = randomToken();
    auto platform = openPlatform(work.get_executor());
    // Stream parts are made on every core, one at a time per device, so devices share the machine
    // evenly and `work` only routes and fans out. The encoding threads run a little below `work`,
    // so that a request or a `list` is answered at once however busy they are.
    boost::asio::io_context streamEncoding;
    auto keepEncoding = boost::asio::make_work_guard(streamEncoding);
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
        std::thread([&streamEncoding] {
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 4);
            streamEncoding.run();
        }).detach();
    }
    // Snapshots are encoded on a thread of their own, so streams keep their pace meanwhile. It runs
    // lower still: where cores are scarce, a snapshot may wait a few milliseconds, a stream part
    // should not.
    boost::asio::thread_pool snapshotEncoding(1);
    boost::asio::post(snapshotEncoding, [] { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); });
    // Devices open on threads of their own: one may wait seconds for a camera or its daemon, and
    // neither `work` nor another device's opening waits for it.
    boost::asio::thread_pool opening(4);
    App app(work, events, *platform, clock, streamEncoding.get_executor(), snapshotEncoding.get_executor(),
            opening.get_executor(), token);

    allowScreenCaptureDevices(app);
    startListening(app);
    emitPermission(app);
    observeHotplug(app);
    startHousekeeping(app);

    std::thread([&app] {
        readCommands(0, [&app] { boost::asio::post(app.work, [&app] { emitDevices(app); }); });
        // The end of input ends the process at once, whatever `work` is doing; no destructors run
        // under the other threads' feet.
        _exit(0);
    }).detach();

    for (;;) pause();
} catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    _exit(2);
}

}  // namespace pavisto
