// tavimo-clonefile <src> <dst>: makes dst a copy-on-write clone of src. Exit status 0 when the clone
// was made, 1 with one line on standard error when it failed, 2 with a usage line for a wrong
// argument count. Nothing is written to standard output.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef __APPLE__
#include <sys/clonefile.h>
#else
#include "clonefile/clone.h"
#endif

namespace {

constexpr const char* defaultName = "tavimo-clonefile";

#ifndef __APPLE__
// The termination signals that would end the process are held back while the clone is built, so
// that one never stops half way; the clone is abandoned instead, and the signal acts afterwards.
constexpr int terminationSignals[] = {SIGHUP, SIGINT, SIGTERM};
sigset_t heldBack;

void holdBackTermination()
{
    sigemptyset(&heldBack);
    for (int signal : terminationSignals) {
        struct sigaction action;
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_DFL)
            sigaddset(&heldBack, signal);
    }
    sigprocmask(SIG_BLOCK, &heldBack, nullptr);
}

bool terminationPending()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int signal : terminationSignals) {
        if (sigismember(&heldBack, signal) == 1 && sigismember(&pending, signal) == 1)
            return true;
    }
    return false;
}
#endif

} // namespace

int main(int argc, char* argv[])
{
    // A parent that has closed its end of standard error must not change the exit status.
    std::signal(SIGPIPE, SIG_IGN);

    if (argc != 3) {
        // Linux hands an empty argument vector over as one empty name.
        const char* name = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : defaultName;
        std::fprintf(stderr, "usage: %s <src> <dst>\n", name);
        return 2;
    }

#ifdef __APPLE__
    int result = clonefile(argv[1], argv[2], 0);
    int err = errno;
#else
    holdBackTermination();
    int result = cloneFile(argv[1], argv[2], terminationPending);
    int err = errno;
    sigprocmask(SIG_UNBLOCK, &heldBack, nullptr);
#endif
    if (result == 0)
        return 0;
    std::fprintf(stderr, "clonefile(%s, %s) failed: %s\n", argv[1], argv[2], std::strerror(err));
    return 1;
}
