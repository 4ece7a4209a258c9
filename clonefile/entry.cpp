/*
 * Builds a tree entry by entry, with file data shared through the FICLONE ioctl. fillDirectory
 * reads the names and hands each to cloneEntry, which recreates a link, fills a file or calls
 * fillDirectory again for a subdirectory. Each level works relative to open directory descriptors,
 * and one CloneWalk serves the whole recursion. The first non-zero errno ends the walk and leaves
 * what was built so far in place.
 */
#include "clonefile/entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "clonefile/metadata.h"

namespace {

bool isCloneable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

int cloneLink(int srcDir, const char* name, const struct stat& st, int dstDir)
{
    // st_size is the target's length on most file systems, but not all: grow until it fits.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 64) + 1, '\0');
    // readlinkat cuts a long target silently, so only a result shorter than the buffer is known to
    // be whole. A st_size of 5 gives 6 bytes and a length of 5 fits; a st_size of 0 gives 65
    // bytes, then 130.
    for (;;) {
        ssize_t length = ::readlinkat(srcDir, name, target.data(), target.size());
        if (length < 0)
            return errno;
        if (static_cast<size_t>(length) < target.size()) {
            target.resize(static_cast<size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), dstDir, name) != 0)
        return errno;
    return copyLinkMetadata(st, dstDir, name);
}

int cloneEntry(int srcDir, const char* name, int dstDir, CloneWalk& walk)
{
    struct stat st;
    if (::fstatat(srcDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // Without this check, a clone placed inside its own source would be descended into while it
    // grows. Inode numbers are unique only within one device, so both are compared.
    if (st.st_dev == walk.buildDev && st.st_ino == walk.buildIno)
        return 0;
    if (S_ISLNK(st.st_mode))
        return cloneLink(srcDir, name, st, dstDir);
    if (!isCloneable(st))
        return EOPNOTSUPP;

    UniqueFd src;
    // This refills st from the open descriptor, so the branch below follows what was really
    // opened, even if the name was replaced after fstatat.
    if (int err = openSource(srcDir, name, false, src, st))
        return err;
    UniqueFd dst;
    if (S_ISDIR(st.st_mode)) {
        if (int err = createDirectory(dstDir, name, dst))
            return err;
        return fillDirectory(src.get(), st, dst.get(), walk);
    }
    if (int err = createFile(dstDir, name, dst))
        return err;
    // Counting before the fill is enough: a failed fill ends the walk with its own error, and
    // fillClone reads the count only after success.
    ++walk.filesCloned;
    return fillFile(src.get(), st, dst.get());
}

} // namespace

int openSource(int dir, const char* name, bool followLink, UniqueFd& fd, struct stat& st)
{
    // O_NONBLOCK: should the entry turn into a FIFO after it was examined, opening must not hang.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    // O_NOATIME keeps reading a directory from touching its access time; only the owner (or a
    // privileged process) may ask for it.
    fd = UniqueFd(::openat(dir, name, flags | O_NOATIME));
    if (!fd && errno == EPERM)
        fd = UniqueFd(::openat(dir, name, flags));
    if (!fd)
        return errno;
    if (::fstat(fd.get(), &st) != 0)
        return errno;
    return isCloneable(st) ? 0 : EOPNOTSUPP;
}

int createFile(int dir, const char* name, UniqueFd& fd)
{
    fd = UniqueFd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd ? 0 : errno;
}

int createDirectory(int dir, const char* name, UniqueFd& fd)
{
    if (::mkdirat(dir, name, 0700) != 0)
        return errno;
    fd = UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd ? 0 : errno;
}

int fillFile(int srcFd, const struct stat& st, int dstFd)
{
    // The ioctl is issued on the destination, with the source as its argument.
    if (::ioctl(dstFd, FICLONE, srcFd) != 0)
        return errno;
    return copyMetadata(srcFd, st, dstFd);
}

int fillDirectory(int srcFd, const struct stat& st, int dstFd, CloneWalk& walk)
{
    // The stream owns a descriptor of its own; srcFd stays with the caller.
    int listFd = ::fcntl(srcFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0)
        return errno;
    // On success the stream owns listFd and closedir closes it; on failure it is still ours to
    // close.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
    if (!dir) {
        int err = errno;
        ::close(listFd);
        return err;
    }
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return errno;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (walk.stopRequested && walk.stopRequested())
            return EINTR;
        if (int err = cloneEntry(srcFd, name, dstFd, walk))
            return err;
    }
    // Comes last because each entry created changes the directory's modification time, and a
    // source mode such as 0555 would keep an ordinary user from adding entries.
    return copyMetadata(srcFd, st, dstFd);
}

int probeSharing(int dir)
{
    static constexpr const char* names[2] = {"probe-from", "probe-to"};
    UniqueFd from(::openat(dir, names[0], O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!from)
        return errno;
    int err = 0;
    UniqueFd to(::openat(dir, names[1], O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to)
        err = errno;
    else if (::ioctl(to.get(), FICLONE, from.get()) != 0)
        err = errno;
    // Runs whether or not the ioctl worked, so that neither probe file ends up in the clone; err
    // already holds the answer.
    for (const char* name : names)
        ::unlinkat(dir, name, 0);
    return err;
}
