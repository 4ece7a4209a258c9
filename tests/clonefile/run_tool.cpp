/*
 * Runs programs as child processes and builds the error line a failed clone should print. runTool
 * hands the tool's path, fixed at build time, to runProcess, which leaves the work to ChildProcess
 * and returns its finished result.
 */
#include "run_tool.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#ifndef CLONEFILE_TOOL
#error "CLONEFILE_TOOL must name the built tool"
#endif

ProcessRun runProcess(const std::string& program, const std::vector<std::string>& argv,
                      const std::function<void()>& inChild)
{
    pavisto::testing::ChildProcess::Options options;
    options.program = program;
    options.arguments = argv;
    options.inputPipe = false;
    options.inChild = inChild;
    return pavisto::testing::ChildProcess(std::move(options)).finish();
}

ProcessRun runTool(const std::vector<std::string>& argv, const std::function<void()>& inChild)
{
    return runProcess(CLONEFILE_TOOL, argv, inChild);
}

std::string failureLine(const std::string& src, const std::string& dst, int err)
{
    return "clonefile(" + src + ", " + dst + ") failed: " + std::strerror(err) + "\n";
}

std::string findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    // The system directories come after PATH, so a match in PATH wins. An unset PATH leaves a
    // leading ":", whose empty part is skipped below.
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        if (dir.empty())
            continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    // An empty string tells the caller that nothing executable was found.
    return {};
}
