#pragma once
// The whole helper in-process: an App whose work queue runs on its own thread, the real
// listener and real loopback sockets, over the scripted capture platform or one the test makes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/app.h"
#include "app/listening.h"
#include "support/memfd_channel.h"
#include "support/scripted_platform.h"
#include "support/wait_until.h"
#include "support/work_thread.h"

namespace pavisto::testing {

class InProcessHelper {
public:
    static constexpr const char* token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    using MakePlatform = std::function<std::unique_ptr<platform::CapturePlatform>(boost::asio::any_io_executor)>;

    explicit InProcessHelper(MakePlatform make = [](auto) { return std::make_unique<ScriptedPlatform>(); })
        : platform(make(thread.io.get_executor())) {
        startListening(app);
        waitUntil([this] { return !eventsOf("ready").empty(); });
        const auto ready = eventsOf("ready");
        if (!ready.empty()) port = ready.front()["port"].get<std::uint16_t>();
    }
    // The work thread ends first: nothing may run on the app while it goes.
    ~InProcessHelper() { thread.stop(); }

    std::vector<nlohmann::json> eventsOf(const std::string& kind) const {
        std::vector<nlohmann::json> found;
        for (auto& event : channel.events())
            if (event["event"] == kind) found.push_back(event);
        return found;
    }

    ScriptedPlatform& scripted() { return static_cast<ScriptedPlatform&>(*platform); }
    void setAuthorization(int status) {
        thread.run([this, status] { scripted().status = status; });
    }

    WorkThread thread;
    CapturedChannel channel;
    std::unique_ptr<platform::CapturePlatform> platform;
    SteadyClock clock;
    boost::asio::thread_pool streamEncoding{2};
    boost::asio::thread_pool snapshotEncoding{1};
    boost::asio::thread_pool opening{2};
    App app{thread.io,
            channel.channel,
            *platform,
            clock,
            streamEncoding.get_executor(),
            snapshotEncoding.get_executor(),
            opening.get_executor(),
            token};
    std::uint16_t port = 0;
};

// What every request target to the helper starts with.
inline const std::string tokenPrefix = std::string("/") + InProcessHelper::token + "/";

// The request line with a few headers behind it, as a client would send it.
inline std::string request(const std::string& line) { return line + "\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n"; }

}  // namespace pavisto::testing
