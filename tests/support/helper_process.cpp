#include "support/helper_process.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace pavisto::testing {

namespace {

ChildProcess::Options childOptions(HelperProcess::Options options) {
    ChildProcess::Options child;
    child.program = binaryDir() + "/" + options.program;
    child.environment = std::move(options.environment);
    child.descriptorLimit = options.descriptorLimit;
    return child;
}

}  // namespace

std::string binaryDir() {
    const char* dir = std::getenv("PAVISTO_BIN");
    return dir ? dir : ".";
}

HelperProcess::HelperProcess(Options options) : child_(childOptions(std::move(options))) {}

void HelperProcess::writeInput(const std::string& text) {
    ASSERT_TRUE(child_.writeInput(text)) << "the helper's standard input is closed: " << std::strerror(errno);
}

std::optional<nlohmann::json> HelperProcess::nextEvent(std::chrono::milliseconds timeout) {
    auto line = nextLine(timeout);
    if (!line) return std::nullopt;
    nlohmann::json event = nlohmann::json::parse(*line, nullptr, false);
    EXPECT_TRUE(event.is_object()) << "not one JSON object: " << *line;
    EXPECT_TRUE(event.contains("event")) << *line;
    return event;
}

std::optional<nlohmann::json> HelperProcess::waitFor(const std::string& kind, std::chrono::milliseconds timeout,
                                                     std::vector<nlohmann::json>* skipped) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        auto event = nextEvent(left);
        if (!event) return std::nullopt;
        if (event->value("event", "") == kind) return event;
        if (skipped) skipped->push_back(*event);
    }
}

}  // namespace pavisto::testing
