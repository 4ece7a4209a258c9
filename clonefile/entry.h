#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "clonefile/unique_fd.h"

// The steps of a clone, one entry at a time. Each returns 0 or an errno value.

struct CloneWalk {
    // The clone under construction, skipped when it lies inside its own source tree.
    dev_t buildDev = 0;
    ino_t buildIno = 0;
    // Asked before each entry; when it answers true the walk gives up with EINTR.
    bool (*stopRequested)() = nullptr;
    // Regular files cloned so far.
    size_t filesCloned = 0;
};

// Opens a source entry for cloning, which must be a regular file or a directory (EOPNOTSUPP for any
// other kind); `st` receives its status. Callers examine the entry first, so that a device or FIFO,
// whose opening can have effects of its own, is never opened.
int openSource(int dir, const char* name, bool followLink, UniqueFd& fd, struct stat& st);

// Create the new, empty, owner-only file or directory `name` in `dir`, failing with EEXIST if the name
// is taken.
int createFile(int dir, const char* name, UniqueFd& fd);
int createDirectory(int dir, const char* name, UniqueFd& fd);

// Gives the new, empty file `dstFd` the data of `srcFd`, shared and never copied, and its metadata.
int fillFile(int srcFd, const struct stat& st, int dstFd);

// Clones each entry of the directory `srcFd` into the new, empty directory `dstFd` as if on its own,
// symbolic links as links, then gives `dstFd` the directory's metadata.
int fillDirectory(int srcFd, const struct stat& st, int dstFd, CloneWalk& walk);

// Whether the file system of the empty directory `dir` can share data between files: 0, or the error
// of a clone between two empty files made there.
int probeSharing(int dir);
