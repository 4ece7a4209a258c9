#pragma once
// A test camera node in the private session (scripts/pipewire-camera), for as long as the object
// lives.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace pavisto::testing {

inline std::unique_ptr<ChildProcess> cameraNode(const std::string& name, const std::string& format = "YUY2",
                                                const std::string& size = "1280x720") {
    ChildProcess::Options options;
    options.program = PAVISTO_SCRIPTS "/pipewire-camera";
    options.arguments = std::vector<std::string>{options.program, name, format, size, "30"};
    options.inputPipe = false;
    return std::make_unique<ChildProcess>(std::move(options));
}

}  // namespace pavisto::testing
