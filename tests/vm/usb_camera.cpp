// The firmware of a USB camera made with gadgetfs on the dummy USB controller, run inside the
// virtual machine by usb_camera_test.py, which decides everything the camera says and shows and
// writes it to DESCRIPTION. This program only keeps time: it answers the host's control requests and
// streams the committed mode's pictures over the bulk endpoint.
//
//   vm_usb_camera DESCRIPTION
//
// DESCRIPTION has one item a line:
//   control PATH                  gadgetfs' file of the control endpoint
//   endpoint PATH HEX             the bulk endpoint's file, and what enables it (tag 1, then its
//                                 full- and high-speed descriptors)
//   descriptors HEX               what configures the device (tag 0, both configurations, the
//                                 device descriptor)
//   string INDEX HEX              a string descriptor
//   control-size BYTES            the streaming control's length: 26 (UVC 1.00) or 34 (UVC 1.10)
//   cpu NUMBER                    the processor to run on
//   mode FORMAT FRAME FRAME_BYTES PAYLOAD_BYTES INTERVAL[,INTERVAL...] PATH [numbered]
//                                 a mode, its dwMaxVideoFrameSize and dwMaxPayloadTransferSize,
//                                 the frame intervals it offers (100 ns; the first is the
//                                 default), and its pictures (each a 4-byte little-endian length,
//                                 then the bytes), sent in turn; "numbered" JPEGs carry a comment
//                                 segment after their start marker, FF FE 00 0A and the frame's
//                                 number since the commit in 8 decimal digits, so that a viewer can
//                                 tell which frames reached it
//
// It reports on standard output, a line each: every control request ("setup TYPE REQUEST VALUE
// INDEX LENGTH", in hex), the probes the host sets ("probe FORMAT FRAME INTERVAL"), the mode it
// settles on when the host commits ("commit FORMAT FRAME INTERVAL"), a control request's data that
// the host's next request took away before it was read ("overtaken"), and anything that went wrong
// ("error ..."). A line "sent" on standard input is answered "sent FRAMES SECONDS": the frames the
// host has taken whole, and when (CLOCK_MONOTONIC) it took the last. The end of standard input
// unplugs the camera.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/uio.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>

namespace {

// UVC's class requests and the streaming interface's controls.
constexpr std::uint8_t setCur = 0x01, getCur = 0x81, getMin = 0x82, getMax = 0x83, getLen = 0x85, getInfo = 0x86,
                       getDef = 0x87;
constexpr int probeControl = 1, commitControl = 2;
constexpr int streamingInterface = 1;
// Payload header flags: the frame id, toggled from frame to frame, and the end of a frame.
constexpr std::uint8_t fid = 0x01, endOfFrame = 0x02;
// A payload ends where the host gets a short packet, or once it has read a whole payload.
constexpr std::size_t packet = 512;

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    return bytes;
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::putchar('\n');
    std::fflush(stdout);
}

struct Mode {
    int format = 0, frame = 0;
    std::uint32_t frameBytes = 0, payloadBytes = 0;
    std::vector<std::uint32_t> intervals;
    std::vector<std::string> pictures;
    bool numbered = false;
};

// bmHint, bFormatIndex, bFrameIndex, dwFrameInterval, then rates, quality, window and delay that
// this camera leaves zero, dwMaxVideoFrameSize, dwMaxPayloadTransferSize; UVC 1.10 adds the clock,
// framing information and versions.
struct Control {
    int format = 1, frame = 1;
    std::uint32_t interval = 0;

    std::string bytes(const Mode& mode, std::size_t size) const {
        std::string out(std::max<std::size_t>(size, 34), '\0');
        auto put = [&](std::size_t at, std::uint32_t value, int length) {
            for (int i = 0; i < length; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
        };
        put(0, 1, 2);  // the frame interval is what the host fixes
        put(2, format, 1);
        put(3, frame, 1);
        put(4, interval, 4);
        put(18, mode.frameBytes, 4);
        put(22, mode.payloadBytes, 4);
        put(26, 48'000'000, 4);  // the device clock
        put(30, 0x03, 1);        // FID and EOF used
        put(31, 1, 1);           // payload format version 1.1, offered from 1.1 to 1.1
        put(32, 1, 1);
        put(33, 1, 1);
        out.resize(size);
        return out;
    }
};

class Writer {
public:
    Writer(int endpoint, const Mode& mode, std::uint32_t interval, const cpu_set_t& cpus)
        : endpoint_(endpoint), mode_(mode), interval_(interval) {
        // The control loop's processor and real-time priority are not for this thread.
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setaffinity_np(&attributes, sizeof cpus, &cpus);
        pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attributes, SCHED_OTHER);
        sched_param none{};
        pthread_attr_setschedparam(&attributes, &none);
        started_ = pthread_create(&thread_, &attributes, &Writer::start, this) == 0;
        pthread_attr_destroy(&attributes);
        if (!started_) say("error cannot start the payload writer");
    }

    // A write waits until the host reads; a signal takes the payload back (gadgetfs dequeues it),
    // so the writer is signalled until it notices.
    ~Writer() {
        if (!started_) return;
        stop_ = true;
        while (!finished_) {
            pthread_kill(thread_, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pthread_join(thread_, nullptr);
    }

    static std::uint64_t sent() { return sent_; }
    static std::int64_t lastNanoseconds() { return last_; }
    static void reset() {
        sent_ = 0;
        last_ = now();
    }

private:
    static std::int64_t now() {
        timespec time;
        clock_gettime(CLOCK_MONOTONIC, &time);
        return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    }

    static void* start(void* self) {
        static_cast<Writer*>(self)->run();
        static_cast<Writer*>(self)->finished_ = true;
        return nullptr;
    }

    void run() {
        std::int64_t due = now();
        std::uint8_t id = 0;
        for (std::uint64_t picture = 0; !stop_; ++picture) {
            const std::string& bytes = mode_.pictures[picture % mode_.pictures.size()];
            if (!send(mode_.numbered ? numbered(bytes, picture) : bytes, id)) return;
            id ^= fid;
            ++sent_;
            last_ = now();
            due += std::int64_t(interval_) * 100;
            if (due < last_) due = last_;  // behind the host: the next frame now, not a burst
            const timespec until{time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
            while (!stop_ && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
        }
    }

    static std::string numbered(const std::string& jpeg, std::uint64_t number) {
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(number % 100'000'000));
        return jpeg.substr(0, 2) + std::string("\xff\xfe\x00\x0a", 4) + digits + jpeg.substr(2);
    }

    // One picture in payloads of at most dwMaxPayloadTransferSize, each a 2-byte header and data;
    // none but a whole payload may be a multiple of the packet size, so one that would be gives a
    // byte to the next.
    bool send(const std::string& picture, std::uint8_t id) {
        for (std::size_t at = 0; at < picture.size();) {
            std::size_t take = std::min<std::size_t>(mode_.payloadBytes - 2, picture.size() - at);
            if ((take + 2) % packet == 0 && take + 2 != mode_.payloadBytes) --take;
            std::uint8_t header[2] = {2, std::uint8_t(id | (at + take == picture.size() ? endOfFrame : 0))};
            iovec parts[2] = {{header, 2}, {const_cast<char*>(picture.data() + at), take}};
            if (writev(endpoint_, parts, 2) < 0) {
                if (errno == EINTR && !stop_) continue;
                // ESHUTDOWN: unplugged or reset; the host will configure the camera again.
                if (!stop_) say("writer %s", std::strerror(errno));
                return false;
            }
            at += take;
        }
        return true;
    }

    int endpoint_;
    const Mode& mode_;
    std::uint32_t interval_;
    pthread_t thread_{};
    bool started_ = false;
    std::atomic<bool> stop_{false}, finished_{false};
    static inline std::atomic<std::uint64_t> sent_{0};
    static inline std::atomic<std::int64_t> last_{0};
};

class Camera {
public:
    explicit Camera(const char* descriptionPath) {
        std::ifstream description(descriptionPath);
        std::string line;
        while (std::getline(description, line)) {
            std::istringstream words(line);
            std::string item;
            words >> item;
            if (item == "control") {
                words >> controlPath_;
            } else if (item == "endpoint") {
                std::string hex;
                words >> endpointPath_ >> hex;
                endpointConfig_ = fromHex(hex);
            } else if (item == "descriptors") {
                std::string hex;
                words >> hex;
                descriptors_ = fromHex(hex);
            } else if (item == "string") {
                int index;
                std::string hex;
                words >> index >> hex;
                strings_[index] = fromHex(hex);
            } else if (item == "control-size") {
                words >> controlSize_;
            } else if (item == "cpu") {
                words >> cpu_;
            } else if (item == "mode") {
                Mode mode;
                std::string intervals, path, numbered;
                words >> mode.format >> mode.frame >> mode.frameBytes >> mode.payloadBytes >> intervals >> path >>
                    numbered;
                mode.numbered = numbered == "numbered";
                std::istringstream each(intervals);
                for (std::string interval; std::getline(each, interval, ',');)
                    mode.intervals.push_back(std::stoul(interval));
                std::ifstream file(path, std::ios::binary);
                std::uint8_t length[4];
                while (file.read(reinterpret_cast<char*>(length), 4)) {
                    std::string picture(length[0] | length[1] << 8 | length[2] << 16 | std::size_t(length[3]) << 24,
                                        '\0');
                    file.read(picture.data(), picture.size());
                    mode.pictures.push_back(std::move(picture));
                }
                modes_.push_back(std::move(mode));
            }
        }
        probe_ = settle(1, 1, 0);
    }

    int run() {
        if (modes_.empty() ||
            std::any_of(modes_.begin(), modes_.end(), [](const Mode& mode) { return mode.pictures.empty(); })) {
            say("error the description has no modes or pictures");
            return 1;
        }
        control_ = open(controlPath_.c_str(), O_RDWR);
        if (control_ < 0 || write(control_, descriptors_.data(), descriptors_.size()) < 0) {
            say("error cannot configure the device: %s", std::strerror(errno));
            return 1;
        }
        // The host's next control request may come a fraction of a millisecond after the last
        // one's data, and gadgetfs gives this program the next request in place of one it has not
        // read. Woken at real-time priority on the processor of the thread that makes the
        // requests (the helper's, pinned there by the test), this loop reads a request before that
        // thread can make the next.
        sched_getaffinity(0, sizeof everywhere_, &everywhere_);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(cpu_, &cpus);
        sched_param priority{};
        priority.sched_priority = 10;
        if (sched_setaffinity(0, sizeof cpus, &cpus) != 0 || sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
            say("error cannot run first on processor %d: %s", cpu_, std::strerror(errno));
        std::string input;
        for (;;) {
            pollfd fds[2] = {{control_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents) {
                char chunk[256];
                const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
                if (got <= 0) break;
                input.append(chunk, got);
                for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
                    if (input.compare(0, end, "sent") == 0)
                        say("sent %llu %.6f", static_cast<unsigned long long>(Writer::sent()),
                            Writer::lastNanoseconds() / 1e9);
                }
            }
            if (fds[0].revents) events();
        }
        // Before the control endpoint closes: gadgetfs' unbind waits for a write in progress.
        writer_.reset();
        if (endpoint_ >= 0) close(endpoint_);
        close(control_);
        return 0;
    }

private:
    void events() {
        usb_gadgetfs_event events[8];
        const ssize_t got = read(control_, events, sizeof events);
        if (got < 0) {
            if (errno != EIDRM && errno != EAGAIN && errno != EINTR)
                say("error reading events: %s", std::strerror(errno));
            return;
        }
        if (got % sizeof events[0] != 0) {
            say("overtaken");  // a request's data, read as events: its own event was lost
            return;
        }
        for (ssize_t i = 0; i < got / ssize_t(sizeof events[0]); ++i) {
            switch (events[i].type) {
            case GADGETFS_SETUP: setup(events[i].u.setup); break;
            case GADGETFS_DISCONNECT: unconfigure(); break;
            default: break;
            }
        }
    }

    void setup(const usb_ctrlrequest& request) {
        const int length = request.wLength;
        // An OUT request's data has already arrived: read it before the host's next request can
        // take it away.
        char data[256];
        ssize_t got = 0;
        if (!(request.bRequestType & USB_DIR_IN)) {
            if (request.bRequestType == 0 && request.bRequest == USB_REQ_SET_CONFIGURATION) configure(request.wValue);
            got = read(control_, data, std::min<std::size_t>(length, sizeof data));
        }
        say("setup %02x %02x %04x %04x %d", request.bRequestType, request.bRequest, request.wValue, request.wIndex,
            length);
        if (!(request.bRequestType & USB_DIR_IN)) {
            if (got < 0) {
                if (length && (errno == EIDRM || errno == ECANCELED)) overtaken();
                else say("error request %02x: %s", request.bRequest, std::strerror(errno));
            } else if (isStreamingControl(request) && request.bRequest == setCur) {
                set(request.wValue >> 8, std::string(data, got));
            }
            return;
        }
        const std::string answer = reply(request);
        if (answer.empty()) {
            if (read(control_, data, 1) < 0 && errno != EL2HLT) say("error stalling: %s", std::strerror(errno));
        } else if (write(control_, answer.data(), std::min<std::size_t>(answer.size(), length)) < 0) {
            say("error answering %02x %02x %04x: %s", request.bRequestType, request.bRequest, request.wValue,
                std::strerror(errno));
        }
    }

    // The host's next request came while a request's data waited to be read: it is the host's
    // request now, and what uvcvideo sends after setting a streaming control is a GET of the probe.
    void overtaken() {
        say("overtaken");
        pollfd fd{control_, POLLOUT, 0};
        if (poll(&fd, 1, 0) == 1 && (fd.revents & POLLOUT)) {
            const std::string answer = probe_.bytes(modeOf(probe_), controlSize_);
            if (write(control_, answer.data(), answer.size()) < 0 && errno != EL2HLT)
                say("error %s", std::strerror(errno));
        }
    }

    static bool isStreamingControl(const usb_ctrlrequest& request) {
        const int selector = request.wValue >> 8;
        return (request.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS &&
               (request.wIndex & 0xff) == streamingInterface && (selector == probeControl || selector == commitControl);
    }

    std::string reply(const usb_ctrlrequest& request) {
        const int kind = request.bRequestType & USB_TYPE_MASK;
        if (kind == USB_TYPE_STANDARD && request.bRequest == USB_REQ_GET_DESCRIPTOR &&
            request.wValue >> 8 == USB_DT_STRING) {
            const auto found = strings_.find(request.wValue & 0xff);
            return found == strings_.end() ? std::string() : found->second;
        }
        if (kind == USB_TYPE_STANDARD && request.bRequest == USB_REQ_GET_STATUS) return std::string(2, '\0');
        if (!isStreamingControl(request)) return {};  // no other controls: uvcvideo keeps its defaults
        switch (request.bRequest) {
        case getInfo: return "\x03";  // GET and SET supported
        case getLen: return std::string{char(controlSize_), 0};
        case getCur: {
            const Control& control = request.wValue >> 8 == probeControl || !committed_ ? probe_ : *committed_;
            return control.bytes(modeOf(control), controlSize_);
        }
        // One setting of everything but the mode, so minimum, maximum and current agree; the
        // default is the first format's first frame.
        case getMin:
        case getMax: return probe_.bytes(modeOf(probe_), controlSize_);
        case getDef: {
            const Control first = settle(1, 1, 0);
            return first.bytes(modeOf(first), controlSize_);
        }
        default: return {};
        }
    }

    // The mode the camera settles on when asked for one: a format and frame it has (else its
    // first), at the offered interval nearest the one asked (else the frame's default).
    Control settle(int format, int frame, std::uint32_t wanted) const {
        const Mode* mode = find(format, frame);
        if (!mode) mode = find(format, 1);
        if (!mode) mode = &modes_.front();
        Control control{mode->format, mode->frame, mode->intervals.front()};
        if (wanted) {
            for (std::uint32_t interval : mode->intervals)
                if (std::abs(std::int64_t(interval) - wanted) < std::abs(std::int64_t(control.interval) - wanted))
                    control.interval = interval;
        }
        return control;
    }

    const Mode* find(int format, int frame) const {
        for (const Mode& mode : modes_)
            if (mode.format == format && mode.frame == frame) return &mode;
        return nullptr;
    }

    const Mode& modeOf(const Control& control) const { return *find(control.format, control.frame); }

    void set(int selector, const std::string& data) {
        if (data.size() < 26) {
            say("error a streaming control of %zu bytes", data.size());
            return;
        }
        auto byte = [&](int at) { return std::uint8_t(data[at]); };
        const std::uint32_t wanted = byte(4) | byte(5) << 8 | byte(6) << 16 | std::uint32_t(byte(7)) << 24;
        const Control control = settle(byte(2), byte(3), wanted);
        if (selector == probeControl) {
            say("probe %d %d %u", byte(2), byte(3), wanted);
            probe_ = control;
        } else {
            committed_ = control;
            say("commit %d %d %u", control.format, control.frame, control.interval);
            // The host stops a bulk stream by no longer reading (dummy_hcd answers its clear-halt
            // itself), so the last stream's writer may still wait for the host: it goes first.
            writer_.reset();
            if (endpoint_ >= 0) {
                Writer::reset();
                writer_ = std::make_unique<Writer>(endpoint_, modeOf(control), control.interval, everywhere_);
            }
        }
    }

    // The host chose the configuration (or none): the bulk endpoint is enabled afresh.
    void configure(int value) {
        unconfigure();
        if (!value) return;
        endpoint_ = open(endpointPath_.c_str(), O_RDWR);
        if (endpoint_ < 0 || write(endpoint_, endpointConfig_.data(), endpointConfig_.size()) < 0) {
            say("error cannot enable the endpoint: %s", std::strerror(errno));
            unconfigure();
        }
    }

    void unconfigure() {
        writer_.reset();
        if (endpoint_ >= 0) close(endpoint_);
        endpoint_ = -1;
    }

    std::string controlPath_, endpointPath_, endpointConfig_, descriptors_;
    std::map<int, std::string> strings_;
    std::size_t controlSize_ = 26;
    int cpu_ = 0;
    cpu_set_t everywhere_{};
    std::vector<Mode> modes_;
    Control probe_;
    std::optional<Control> committed_;
    int control_ = -1, endpoint_ = -1;
    std::unique_ptr<Writer> writer_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DESCRIPTION\n", argv[0]);
        return 2;
    }
    // Interrupts a payload writer's wait; nothing more.
    struct sigaction interrupt{};
    interrupt.sa_handler = [](int) {};
    sigaction(SIGUSR1, &interrupt, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return Camera(argv[1]).run();
}
