#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One extent of a file as FIEMAP reports it.
struct Extent {
    uint64_t logical = 0;
    uint64_t physical = 0;
    uint64_t length = 0;
    uint32_t flags = 0;
};

// What a test looks at in one file system entry.
struct EntryState {
    struct stat st {};
    std::string data; // a file's content or a link's target
    std::map<std::string, std::string> xattrs;
    std::vector<Extent> extents;
};

// Every entry at and below `path` (not following links), keyed by the path relative to it ("" for
// `path` itself).
using TreeSnapshot = std::map<std::string, EntryState>;
TreeSnapshot snapshot(const std::string& path);

std::vector<Extent> extentsOf(const std::string& path);
std::map<std::string, std::string> xattrsOf(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> namesIn(const std::string& dir);

// Checks that `clone` is a clone of `source`: the same entries with the same content, link targets,
// owners, times and attributes, modes without set-user-ID and set-group-ID, and every byte of file
// data shared with the source's extents. Access times of links are left to linkAccessTimes: taking a
// snapshot reads the links, which may move them.
void expectCloneOf(const TreeSnapshot& source, const TreeSnapshot& clone);

// Checks that nothing about `after` differs from `before`, change times and inode numbers included.
// Access times of links are left out: reading a link's target may update them, as any reading may.
void expectUnchanged(const TreeSnapshot& before, const TreeSnapshot& after);

// The access times of the links among the entries of `shape`, found below `root` without reading the
// links.
std::map<std::string, std::pair<long, long>> linkAccessTimes(const std::string& root, const TreeSnapshot& shape);
