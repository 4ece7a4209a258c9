#pragma once
// Starting one of the private session's daemons again, for tests that end it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace pavisto::testing {

// `program` (a path) running with the test's environment, for as long as the object lives.
inline std::unique_ptr<ChildProcess> desktopDaemon(const std::string& program) {
    ChildProcess::Options options;
    options.program = program;
    options.arguments = std::vector<std::string>{program};
    options.inputPipe = false;
    options.errorPipe = false;
    return std::make_unique<ChildProcess>(std::move(options));
}

}  // namespace pavisto::testing
