// The control FIFO: bad lines cost one "[sim] " line and nothing else; writers may come and go.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/sim/control_reader.h"
#include "platform/sim/sim_platform.h"
#include "support/temp_fifo.h"
#include "support/work_thread.h"

namespace pavisto::platform::sim {
namespace {

using pavisto::testing::waitUntil;
using pavisto::testing::TempFifo;
using pavisto::testing::WorkThread;

// Member order matters here. scenario() reads fifo.path while platform is being initialised, so
// fifo must be declared first, and the counters must outlive the platform whose handlers increment
// them. They are atomic because the test thread polls them while handlers run elsewhere.
class ControlFifo : public ::testing::Test {
protected:
    ControlFifo() {
        platform.observeDevices([this] { ++connected; }, [this](std::optional<std::string> id) {
            if (!id) ++anonymousDisconnected;
        });
    }

    Scenario scenario() {
        Scenario s;
        s.control = fifo.path;
        return s;
    }

    TempFifo fifo;
    WorkThread work;
    std::atomic<int> connected{0};
    std::atomic<int> anonymousDisconnected{0};
    SimPlatform platform{work.io.get_executor(), scenario()};
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(ControlFifo, BadLinesAreReportedOnceEachAndReadingGoesOn) {
    ::testing::internal::CaptureStderr();
    fifo.write("garbage\n");
    // A pause without an id, then an empty line and one holding just spaces and a carriage return.
    // The total of four reports below means the two blank ones must cost nothing.
    fifo.write(R"({"cmd":"pause"})" "\n\n   \r\n");
    fifo.write(std::string(ControlReader::maxLineBytes + 10, 'x') + "\n");
    fifo.write(R"({"cmd":"pause","id":"nobody"})" "\n");
    // The valid command goes last as a marker: once its handler has run, the reader has got past
    // the bad lines before it.
    fifo.write(R"({"cmd":"connected"})" "\n");
    const bool arrived = waitUntil([&] { return connected == 1; });
    work.run([] {});  // the unknown device is reported on work
    // Capturing ends before the first ASSERT, which could otherwise return with stderr still
    // redirected.
    auto lines = linesOf(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(arrived);
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) EXPECT_EQ(line.rfind("[sim] ", 0), 0u) << line;
    EXPECT_NE(lines[0].find(R"("garbage")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("not valid JSON"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("id: missing"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("longer than 65536 bytes"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], R"([sim] pause: no attached device "nobody")");
}

TEST_F(ControlFifo, LinesSplitAcrossWritersAndCarriageReturnsAreRead) {
    // The first write stops inside the word "connected"; the second completes it and starts
    // another command, which counts as a line once the third write brings its newline.
    fifo.write(R"({"cmd":"conn)");
    fifo.write("ected\"}\r\n{\"cmd\":\"disconnected\"}");
    fifo.write("\n");
    EXPECT_TRUE(waitUntil([&] { return connected == 1 && anonymousDisconnected == 1; }));
}

TEST(ControlFifoPath, MustNameAnExistingFifo) {
    WorkThread work;
    TempFifo fifo;
    const std::string file = fifo.path + ".txt";
    std::ofstream(file) << "{}\n";
    // Three refusals: a path that does not exist, a regular file and a directory.
    for (const std::string& path : {fifo.path + ".missing", file, std::filesystem::path(fifo.path).parent_path().string()}) {
        Scenario scenario;
        scenario.control = path;
        try {
            SimPlatform platform(work.io.get_executor(), scenario);
            ADD_FAILURE() << "accepted " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace pavisto::platform::sim
