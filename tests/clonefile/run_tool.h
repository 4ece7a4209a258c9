#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"

// What a finished child process left: its wait status and everything it wrote.
using ProcessRun = pavisto::testing::ChildProcess::Finished;

// Runs `program` with exactly `argv` as its argument vector (the name included; empty means none),
// standard input from /dev/null, and collects standard output and error. `inChild` runs in the child
// just before exec: async-signal-safe calls only.
ProcessRun runProcess(const std::string& program, const std::vector<std::string>& argv,
                      const std::function<void()>& inChild = {});

// The built tavimo-clonefile, run as its parent would.
ProcessRun runTool(const std::vector<std::string>& argv, const std::function<void()>& inChild = {});
inline ProcessRun runClone(const std::string& src, const std::string& dst,
                           const std::function<void()>& inChild = {})
{
    return runTool({"tavimo-clonefile", src, dst}, inChild);
}

// The line the tool writes when a clone fails with `err`.
std::string failureLine(const std::string& src, const std::string& dst, int err);

// The program's full path, looked up in PATH and in the system directories.
std::string findProgram(const std::string& name);
