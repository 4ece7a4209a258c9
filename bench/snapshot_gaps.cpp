// How much snapshots hold up a stream, as a parent sees it: the gaps between the stream parts one
// viewer receives, with and without a snapshot request every 250 ms, for built helpers side by side.
//
//   snapshot_gaps SECONDS LABEL=PROGRAM...
//
// For each program, for a 1179x2556 and a 2048x2732 simulated device at 30 frames/s, and without
// and with snapshots: starts the program, lets one viewer read the Motion-JPEG stream as fast as it
// can, and after 2 s of warm-up records every part's arrival for SECONDS. One JSON object per run on
// standard output: the gaps' median, 99th percentile and maximum in milliseconds, the parts per
// second, and the snapshots' count and median time to their whole answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/helper_process.h"
#include "support/percentile.h"
#include "support/raw_socket.h"
#include "support/multipart_reader.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

using pavisto::testing::connectTo;
using pavisto::testing::HelperProcess;
using pavisto::testing::milliseconds;
using pavisto::testing::percentile;
using pavisto::testing::sendAll;

// `program` with one device "d".
HelperProcess::Options withDevice(const std::string& program, int width, int height) {
    auto options = HelperProcess::Options::ofProgram(std::filesystem::absolute(program));
    options.scenario = json{{"devices", json::array({pavisto::testing::simDevice("d", width, height)})}};
    return options;
}

json measure(const std::string& label, const std::string& program, int width, int height, bool snapshots,
             double seconds) {
    HelperProcess helper(withDevice(program, width, height));
    if (!helper.readStart(10s).complete()) throw std::runtime_error(program + ": no ready event");
    const int viewer = connectTo(helper.port());
    sendAll(viewer, helper.request("stream", "d"));

    std::atomic<bool> done{false};
    const Clock::time_point start = Clock::now() + 2s;
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    std::vector<double> snapshotMs;
    auto takeSnapshots = [&] {
        for (Clock::time_point next = Clock::now(); !done; next += 250ms) {
            std::this_thread::sleep_until(next);
            const Clock::time_point asked = Clock::now();
            const int fd = connectTo(helper.port());
            sendAll(fd, helper.request("snapshot.png", "d"));
            char buffer[64 * 1024];
            std::string head;
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
                if (head.size() < 16) head.append(buffer, static_cast<std::size_t>(n));
            close(fd);
            if (!head.starts_with("HTTP/1.1 200 OK")) throw std::runtime_error("snapshot: " + head.substr(0, 20));
            if (asked >= start && asked < end) snapshotMs.push_back(milliseconds(Clock::now() - asked));
        }
    };
    std::exception_ptr snapshotFailure;
    std::thread snapshotter;
    if (snapshots) {
        snapshotter = std::thread([&] {
            try {
                takeSnapshots();
            } catch (...) {
                snapshotFailure = std::current_exception();
            }
        });
    }

    pavisto::testing::MultipartReader reader;
    std::vector<Clock::time_point> arrivals;
    char buffer[256 * 1024];
    while (Clock::now() < end) {
        pollfd ready{viewer, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        const ssize_t n = recv(viewer, buffer, sizeof buffer, 0);
        if (n <= 0) throw std::runtime_error("the stream ended");
        const long before = reader.parts();
        if (!reader.feed(std::string_view(buffer, static_cast<std::size_t>(n))))
            throw std::runtime_error("stream: " + reader.error());
        const Clock::time_point now = Clock::now();
        if (reader.parts() > before && now >= start) arrivals.push_back(now);
    }
    done = true;
    if (snapshotter.joinable()) snapshotter.join();
    close(viewer);
    if (snapshotFailure) std::rethrow_exception(snapshotFailure);

    std::vector<double> gaps;
    for (std::size_t i = 1; i < arrivals.size(); ++i) gaps.push_back(milliseconds(arrivals[i] - arrivals[i - 1]));
    return {{"program", label},
            {"size", std::to_string(width) + "x" + std::to_string(height)},
            {"snapshots", snapshots},
            {"parts_per_s", arrivals.size() / seconds},
            {"gap_median_ms", percentile(gaps, 0.5)},
            {"gap_p99_ms", percentile(gaps, 0.99)},
            {"gap_max_ms", gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end())},
            {"snapshot_count", snapshotMs.size()},
            {"snapshot_median_ms", percentile(snapshotMs, 0.5)}};
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SECONDS LABEL=PROGRAM...\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    for (const auto& [width, height] : {std::pair{1179, 2556}, std::pair{2048, 2732}}) {
        for (const bool snapshots : {false, true}) {
            for (int i = 2; i < argc; ++i) {
                const std::string labelled = argv[i];
                const auto equals = labelled.find('=');
                if (equals == std::string::npos) throw std::runtime_error("expected LABEL=PROGRAM: " + labelled);
                const json figures = measure(labelled.substr(0, equals), labelled.substr(equals + 1), width, height, snapshots, seconds);
                std::printf("%s\n", figures.dump().c_str());
                std::fflush(stdout);
            }
        }
    }
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "snapshot_gaps: %s\n", error.what());
    return 1;
}
