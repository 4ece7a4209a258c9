#pragma once

// Makes `dst` a copy-on-write clone of `src`, on Linux, with the contract of the macOS clonefile
// call made without options:
// - `dst` must not exist (EEXIST, also for a dangling symbolic link); `src` is followed if it is a
//   symbolic link;
// - a regular file becomes a new file that shares its data with the source (FICLONE); it gets the
//   source's mode without set-user-ID and set-group-ID, its access and modification times, its
//   extended attributes, and its owner as far as the process may set it;
// - a directory is cloned as a whole tree, each entry as if cloned on its own; symbolic links inside
//   it are cloned as links; devices, FIFOs and sockets fail with EOPNOTSUPP;
// - where data cannot be shared, the file system's error is reported (EOPNOTSUPP, EXDEV, ...):
//   nothing is ever copied instead;
// - the clone is built under a temporary name beside `dst` and renamed into place without replacing
//   anything, so `dst` either is the whole clone or does not exist; the source is never modified.
// `stopRequested`, when given, is asked between entries and before the clone is put in place; when it
// answers true, the clone is abandoned with EINTR.
// While it runs, the process umask leaves the owner's access alone (it has no part in the clone's
// modes); it is restored before the return.
// Returns 0, or -1 with errno set to the first cause of the failure.
int cloneFile(const char* src, const char* dst, bool (*stopRequested)() = nullptr);
