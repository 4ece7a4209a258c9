#pragma once
// A capture platform without threads: attached devices, scripted opening failures and session
// set-up, start and stop counts, all set by the test. Frames are handed to the capture directly.

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/session_of.h"

namespace pavisto::testing {

class ScriptedPlatform final : public platform::CapturePlatform {
public:
    // At making the input, at opening it (off work), at adding it, at adding the output.
    enum class Failure { none, input, open, addInput, addOutput };

    std::vector<platform::DeviceInfo> attached{{"dev-a", "Camera A", "Model A"}, {"dev-b", "Camera B", "Model B"}};
    Failure failure = Failure::none;  // applies to every opening until changed
    std::string inputError = "The device is in use";
    std::string openError = "Device or resource busy";
    int status = platform::authorized;
    int sessionsSetUp = 0;  // inputs a session took
    int sessionsStarted = 0;
    int sessionsStopped = 0;

    std::vector<platform::DeviceInfo> devices() override { return attached; }
    void observeDevices(ConnectedHandler, DisconnectedHandler) override {}
    int authorizationStatus() override { return status; }
    void requestAccess(AccessCompletion completion) override { completion(status == platform::authorized); }

    platform::InputResult makeInput(const platform::DeviceInfo&) override {
        if (failure == Failure::input) return {nullptr, inputError};
        return {std::make_unique<Input>(failure == Failure::open ? openError : std::string()), {}};
    }
    std::unique_ptr<platform::CaptureSession> makeSession() override { return std::make_unique<Session>(*this); }

private:
    class Input final : public platform::DeviceInput {
    public:
        explicit Input(std::string error) : error_(std::move(error)) {}
        std::string open() override { return error_; }

    private:
        std::string error_;
    };

    class Session final : public platform::SessionOf<Input> {
    public:
        explicit Session(ScriptedPlatform& owner) : owner_(owner) {}
        void startRunning() override {
            ++owner_.sessionsStarted;
            output_->setRunning(true);
        }
        void stopRunning() override {
            ++owner_.sessionsStopped;
            output_->setRunning(false);
        }

    private:
        bool accepts(const Input&) override {
            if (owner_.failure == Failure::addInput) return false;
            ++owner_.sessionsSetUp;
            return true;
        }
        bool accepts(const platform::VideoOutput& output) const override {
            return owner_.failure != Failure::addOutput && SessionOf::accepts(output);
        }

        ScriptedPlatform& owner_;
    };
};

}  // namespace pavisto::testing
