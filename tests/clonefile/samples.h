#pragma once

#include <sys/types.h>

#include <string>

// Sources for the clone tests. Each asserts (ADD_FAILURE) on any step it cannot take.

// Owner and group given to the samples when the process may set them.
constexpr uid_t sampleUid = 1234;
constexpr gid_t sampleGid = 5678;

// Sets access and modification times (with nanoseconds) without following a link; each sample gets
// times of its own, seeded by `seed`, with the access time before the modification time so that a
// careless read would move it.
void setSampleTimes(const std::string& path, int seed);

// A file of a few blocks and a partial one, mode 04751, owned by the sample owner, with attributes in
// the user namespace (one of them binary) and, for a privileged process, the trusted one.
void makeSampleFile(const std::string& path, int seed = 1);

// A tree: the top directory (mode 02750, an attribute), the sample file, an empty file, a sparse
// file, a nested directory with a read-only file, an empty directory two levels down, a relative
// link to a file inside the tree (with its own owner and times) and a dangling link.
void makeSampleTree(const std::string& root);

// A small tree owned by the caller and readable by anyone: a file, a nested directory with a file and
// a link.
void makeReadableTree(const std::string& root);

// Writes `size` pseudo-random bytes (from `seed`) at `offset`, creating the file if needed.
void writeFile(const std::string& path, size_t size, int seed, off_t offset = 0);
