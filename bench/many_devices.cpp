// How the helper shares the machine among many devices, as a parent and its viewers see it: for
// built helpers side by side, with 1, 4, 8, 12 and 16 simulated 1179x2556 devices at 30 frames/s and
// one viewer per device reading as fast as it can, the parts each device delivers, the helper's CPU,
// and meanwhile how soon the work queue answers a `list` and a request.
//
//   many_devices SECONDS REPEAT LABEL=PROGRAM...
//
// For each device count, REPEAT rounds of one run per program, the order reversed from one round to
// the next so that drift on the machine hits them alike. A run starts the program, connects the viewers,
// warms up 2 s, then over SECONDS records the parts per device, the helper's user + system CPU time,
// and four times a second the time from writing "list" to reading the devices event and from
// connecting with a wrong token to the whole 403. One JSON object per run on standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "support/process_status.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Up to twelve, as the goals are set; sixteen ask for more than two cores give.
constexpr int deviceCounts[] = {1, 4, 8, 12, 16};
constexpr auto warmUp = 2s;
constexpr auto probeEvery = 250ms;
// A probe that waits longer counts as late and is recorded at this.
constexpr auto probeLimit = 5s;

using pavisto::testing::connectTo;
using pavisto::testing::HelperProcess;
using pavisto::testing::milliseconds;
using pavisto::testing::percentile;
using pavisto::testing::sendAll;

double ownCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    file >> one;
    return one;
}

// Appended, not `"d" + std::to_string(i)`, which GCC 12 warns about wrongly (-Wrestrict).
std::string deviceId(int i) { return std::string("d").append(std::to_string(i)); }

// `program` with `devices` simulated devices, once it has listed them: `devices` follows `ready`,
// so what the list probes read is theirs.
struct Helper {
    Helper(const std::string& program, int devices)
        : process([&] {
              json list = json::array();
              for (int i = 0; i < devices; ++i) list.push_back(pavisto::testing::simDevice(deviceId(i), 1179, 2556));
              auto options = HelperProcess::Options::ofProgram(std::filesystem::absolute(program));
              options.scenario = json{{"devices", list}};
              options.errorPipe = false;  // nobody would read it
              return options;
          }()) {
        if (!process.readStart(10s).complete()) throw std::runtime_error(program + ": no ready and devices events");
    }
    ~Helper() {
        process.closeInput();
        process.waitExit(1s);
    }

    HelperProcess process;
};

// One stream per device, all read by one thread with poll, so that the viewers take little of the
// machine from the helper.
class Viewers {
public:
    Viewers(const Helper& helper, int devices) : streams_(static_cast<std::size_t>(devices)) {
        for (int i = 0; i < devices; ++i) {
            NodeStream& stream = streams_[static_cast<std::size_t>(i)];
            stream.fd = connectTo(helper.process.port());
            sendAll(stream.fd, helper.process.request("stream", deviceId(i)));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Viewers() {
        stop_ = true;
        thread_.join();
        for (NodeStream& stream : streams_) close(stream.fd);
    }

    std::vector<long> parts() const {
        std::vector<long> out;
        for (const NodeStream& stream : streams_) out.push_back(stream.parts);
        return out;
    }
    long broken() const {
        return std::count_if(streams_.begin(), streams_.end(), [](const NodeStream& s) { return s.broken.load(); });
    }

private:
    struct NodeStream {
        int fd = -1;
        pavisto::testing::MultipartReader reader;
        std::atomic<long> parts{0};
        std::atomic<bool> broken{false};
    };

    void run() {
        std::vector<pollfd> fds;
        for (const NodeStream& stream : streams_) fds.push_back({stream.fd, POLLIN, 0});
        std::vector<char> buffer(256 * 1024);
        while (!stop_) {
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                NodeStream& stream = streams_[i];
                const ssize_t n = recv(stream.fd, buffer.data(), buffer.size(), 0);
                if (n > 0 && stream.reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
                    stream.parts = stream.reader.parts();
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    stream.broken = true;
                    fds[i].fd = -1;  // poll passes over it from now on
                }
            }
        }
    }

    std::vector<NodeStream> streams_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// From writing "list" to reading the devices event: the input reader hands the line to work, which
// answers it. Nothing when no answer came in time.
std::optional<double> listLatency(Helper& helper) {
    if (!helper.process.running()) throw std::runtime_error("the helper has ended");
    const Clock::time_point asked = Clock::now();
    helper.process.writeInput("list\n");
    if (!helper.process.waitFor("devices",
                                std::chrono::duration_cast<std::chrono::milliseconds>(asked + probeLimit - Clock::now())))
        return std::nullopt;
    return milliseconds(Clock::now() - asked);
}

// From connecting to the end of the 403 for a token one digit off: work reads the line and refuses
// it. Nothing when the answer did not end in time.
std::optional<double> refusalLatency(const Helper& helper) {
    std::string wrong = helper.process.token();
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const Clock::time_point asked = Clock::now();
    const int fd = connectTo(helper.process.port());
    sendAll(fd, "GET /" + wrong + "/stream?device=d0 HTTP/1.1\r\n\r\n");
    std::string answer;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(asked + probeLimit - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            close(fd);
            return std::nullopt;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const double ms = milliseconds(Clock::now() - asked);
    close(fd);
    if (!answer.starts_with("HTTP/1.1 403 ")) throw std::runtime_error("wrong token: " + answer.substr(0, 20));
    return ms;
}

json measure(const std::string& label, const std::string& program, int devices, double seconds) {
    Helper helper(program, devices);
    Viewers viewers(helper, devices);
    std::this_thread::sleep_for(warmUp);

    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const std::vector<long> parts0 = viewers.parts();
    const double cpu0 = pavisto::testing::cpuSeconds(helper.process.pid()), own0 = ownCpuSeconds();
    const Clock::time_point start = Clock::now(), end = start + window;

    std::vector<double> listMs, requestMs;
    long late = 0;
    auto record = [&](std::vector<double>& into, std::optional<double> ms) {
        into.push_back(ms.value_or(milliseconds(probeLimit)));
        late += !ms;
    };
    std::exception_ptr probeFailure;
    std::thread prober([&] {
        try {
            // A slot passed while a slow probe waited is skipped, not made up in a burst.
            for (Clock::time_point next = start; next < end;) {
                std::this_thread::sleep_until(next);
                record(listMs, listLatency(helper));
                record(requestMs, refusalLatency(helper));
                do next += probeEvery;
                while (next < Clock::now());
            }
        } catch (...) {
            probeFailure = std::current_exception();
        }
    });

    std::this_thread::sleep_until(end);
    const std::vector<long> parts1 = viewers.parts();
    const double cpu = pavisto::testing::cpuSeconds(helper.process.pid()) - cpu0, own = ownCpuSeconds() - own0;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    prober.join();
    if (probeFailure) std::rethrow_exception(probeFailure);

    std::vector<double> rates;
    for (std::size_t i = 0; i < parts1.size(); ++i) rates.push_back(double(parts1[i] - parts0[i]) / wall);
    double total = 0;
    for (double rate : rates) total += rate;
    const double slowest = *std::min_element(rates.begin(), rates.end());
    const double fastest = *std::max_element(rates.begin(), rates.end());
    return {{"program", label},
            {"devices", devices},
            {"window_s", wall},
            {"parts_per_s", total},
            {"device_min", slowest},
            {"device_median", percentile(rates, 0.5)},
            {"device_max", fastest},
            {"slowest_to_fastest", fastest > 0 ? slowest / fastest : 0.0},
            {"cpu_percent", 100 * cpu / wall},
            {"cpu_ms_per_part", total > 0 ? 1e3 * cpu / (total * wall) : 0.0},
            {"driver_cpu_percent", 100 * own / wall},  // the viewers and probes: small, or they skew the rest
            {"list_median_ms", percentile(listMs, 0.5)},
            {"list_max_ms", percentile(listMs, 1)},
            {"request_median_ms", percentile(requestMs, 0.5)},
            {"request_max_ms", percentile(requestMs, 1)},
            {"probes", listMs.size()},
            {"late", late},
            {"broken", viewers.broken()},
            {"load1", loadAverage()}};
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SECONDS REPEAT LABEL=PROGRAM...\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const int repeat = std::max(1, std::atoi(argv[2]));
    std::vector<std::pair<std::string, std::string>> programs;
    for (int i = 3; i < argc; ++i) {
        const std::string labelled = argv[i];
        const auto equals = labelled.find('=');
        if (equals == std::string::npos) throw std::runtime_error("expected LABEL=PROGRAM: " + labelled);
        programs.emplace_back(labelled.substr(0, equals), labelled.substr(equals + 1));
    }
    for (const int devices : deviceCounts) {
        for (int round = 0; round < repeat; ++round) {
            for (const auto& [label, program] : programs) {
                std::printf("%s\n", measure(label, program, devices, seconds).dump().c_str());
                std::fflush(stdout);
            }
            std::reverse(programs.begin(), programs.end());
        }
    }
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "many_devices: %s\n", error.what());
    return 1;
}
