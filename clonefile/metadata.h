#pragma once

#include <sys/stat.h>

// Each returns 0 or an errno value.

// Gives the open clone `dstFd` the owner, extended attributes, mode and times of the source
// described by `srcFd` and `st`. Call it after the clone's content is in place: it sets the times
// last. The owner is set only as far as the process may set it; set-user-ID and set-group-ID are
// never carried over.
int copyMetadata(int srcFd, const struct stat& st, int dstFd);

// The same for a symbolic link `name` in `dstDir`, which the kernel lets us give only an owner and
// times.
int copyLinkMetadata(const struct stat& st, int dstDir, const char* name);
