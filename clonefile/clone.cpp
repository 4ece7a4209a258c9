#include "clonefile/clone.h"

#include <fcntl.h>
#include <stdio.h> // renameat2
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "clonefile/entry.h"
#include "clonefile/remove_tree.h"
#include "clonefile/unique_fd.h"

namespace {

struct DestinationPath {
    std::string parent;
    std::string name; // the last component, trailing slashes kept so that rename judges them
};

DestinationPath splitDestination(const std::string& path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) // only slashes: the root
        return {"/", "."};
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos)
        return {".", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string temporaryName()
{
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        bits = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec)
            ^ (static_cast<uint64_t>(::getpid()) << 40);
    }
    char name[40];
    std::snprintf(name, sizeof name, ".tavimo-clone-%016llx", static_cast<unsigned long long>(bits));
    return name;
}

// Every mode of the clone is copied from its source, never derived from the umask; the umask must
// only not take the owner's access away from entries that are still being filled.
class OwnerAccessUmask {
public:
    OwnerAccessUmask() : saved_(::umask(0)) { ::umask(saved_ & ~S_IRWXU); }
    ~OwnerAccessUmask() { ::umask(saved_); }
    OwnerAccessUmask(const OwnerAccessUmask&) = delete;
    OwnerAccessUmask& operator=(const OwnerAccessUmask&) = delete;

private:
    mode_t saved_;
};

// Fills the new, empty `built` from the source `srcFd` described by `st`.
int fillClone(int srcFd, const struct stat& st, int built, CloneWalk& walk)
{
    if (!S_ISDIR(st.st_mode))
        return fillFile(srcFd, st, built);
    struct stat self;
    if (::fstat(built, &self) != 0)
        return errno;
    walk.buildDev = self.st_dev;
    walk.buildIno = self.st_ino;
    // Entry by entry, a file system that cannot share data fails at the first file, with its own
    // error (EXDEV before EOPNOTSUPP); a tree without files must fail too. The question is asked
    // while the new directory is still empty.
    int sharing = probeSharing(built);
    if (int err = fillDirectory(srcFd, st, built, walk))
        return err;
    return walk.filesCloned == 0 ? sharing : 0;
}

int cloneInto(const char* src, const char* dst, bool (*stopRequested)())
{
    if (src == nullptr || dst == nullptr)
        return EFAULT;

    // Examined before it is opened, so that a device or FIFO is never opened.
    struct stat st;
    if (::stat(src, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return EOPNOTSUPP;
    UniqueFd source;
    if (int err = openSource(AT_FDCWD, src, true, source, st))
        return err;

    // An empty path names nothing (and has no last component to split off).
    if (*dst == '\0')
        return ENOENT;
    // An early answer, before any work; the final rename is what guarantees it.
    struct stat existing;
    if (::lstat(dst, &existing) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;

    // Everything happens relative to one open parent, so a path that changes meanwhile cannot split
    // the clone between two places.
    DestinationPath where = splitDestination(dst);
    UniqueFd parent(::open(where.parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return errno;

    OwnerAccessUmask umask;
    std::string building;
    UniqueFd built;
    for (int attempt = 0;; ++attempt) {
        building = temporaryName();
        int err = S_ISDIR(st.st_mode) ? createDirectory(parent.get(), building.c_str(), built)
                                      : createFile(parent.get(), building.c_str(), built);
        if (err == 0)
            break;
        if (err != EEXIST || attempt == 20)
            return err;
    }

    CloneWalk walk;
    walk.stopRequested = stopRequested;
    int err = fillClone(source.get(), st, built.get(), walk);
    built.reset();
    if (err == 0 && stopRequested && stopRequested())
        err = EINTR;
    // RENAME_NOREPLACE: a destination that appeared meanwhile wins, and is never replaced.
    if (err == 0
        && ::renameat2(parent.get(), building.c_str(), parent.get(), where.name.c_str(), RENAME_NOREPLACE) != 0)
        err = errno;
    if (err != 0)
        removeTree(parent.get(), building.c_str());
    return err;
}

} // namespace

int cloneFile(const char* src, const char* dst, bool (*stopRequested)())
{
    int err = cloneInto(src, dst, stopRequested);
    if (err == 0)
        return 0;
    errno = err;
    return -1;
}
