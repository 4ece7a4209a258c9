#pragma once
// The V4L2 platform on a fake driver and a fake udev, with a work queue the test runs.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/udev_names.h"
#include "platform/v4l2/v4l2_platform.h"
#include "support/fake_device_io.h"
#include "support/fake_udev.h"

namespace pavisto::platform::v4l2::testing {

struct FrameRecorder final : FrameDelegate {
    void captureOutput(FramePtr frame) override { frames.push_back(std::move(frame)); }
    std::vector<FramePtr> frames;
};

// A session opened the way the capture object opens one, step by step.
struct OpenedSession {
    std::unique_ptr<CaptureSession> session;
    std::shared_ptr<VideoOutput> output = std::make_shared<VideoOutput>();
    FrameRecorder recorder;
};

class Rig {
public:
    // Kernel events wait `udevGrace` for udev's copy; short, so tests of the wait stay quick.
    explicit Rig(std::chrono::milliseconds udevGrace = std::chrono::milliseconds(100)) {
        auto udev = std::make_unique<FakeUdev>();
        this->udev = udev.get();
        platform = std::make_unique<V4l2Platform>(work.get_executor(), io, std::move(udev), udevGrace);
    }

    void observe() {
        platform->observeDevices([this] { ++connections; },
                                 [this](std::optional<std::string> id) { disconnections.push_back(std::move(id)); });
        settle();
    }

    void plug(UdevDevice device, FakeNode node) {
        io.addNode(device.devnode, std::move(node));
        udev->devices.push_back(std::move(device));
    }

    // The id discovery gives the node at `devnode`.
    std::string idOf(const std::string& devnode) {
        for (std::size_t i = 0; i < udev->devices.size(); ++i)
            if (udev->devices[i].devnode == devnode) return deviceId(udev->devices[i]);
        return {};
    }

    // Opens and starts a session on `id`; null with `failure` set when a step refuses.
    std::unique_ptr<OpenedSession> start(const std::string& id, std::string* failure = nullptr) {
        auto opened = std::make_unique<OpenedSession>();
        InputResult input = platform->makeInput({id, "name", "model"});
        std::string error = input.input ? input.input->open() : input.errorDescription;
        if (!error.empty()) {
            if (failure) *failure = "could not open: " + error;
            return nullptr;
        }
        opened->session = platform->makeSession();
        if (!opened->session->canAddInput(*input.input)) {
            if (failure) *failure = "cannot add";
            return nullptr;
        }
        opened->session->addInput(std::move(input.input));
        opened->output->setSampleBufferDelegate(&opened->recorder, work.get_executor());
        if (!opened->session->canAddOutput(*opened->output)) {
            if (failure) *failure = "cannot add output";
            return nullptr;
        }
        opened->session->addOutput(opened->output);
        opened->session->startRunning();
        return opened;
    }

    // Runs the work queue until `done` holds; false after a generous deadline.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            work.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Runs what is queued now and what that queues, for a short while.
    void settle() { work.run_for(std::chrono::milliseconds(50)); }

    boost::asio::io_context work;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(work);
    FakeDeviceIo io;
    FakeUdev* udev;
    std::unique_ptr<V4l2Platform> platform;
    int connections = 0;
    std::vector<std::optional<std::string>> disconnections;
};

}  // namespace pavisto::platform::v4l2::testing
