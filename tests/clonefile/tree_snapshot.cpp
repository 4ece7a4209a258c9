/*
 * Records the state of a file tree and compares two such records with gtest expectations.
 * snapshot() walks the tree through collect(), which takes the lstat data, attributes, content or
 * link target and extent map of an entry, stores them under its relative path and then descends
 * into directories. Steps that fail add a test failure and the walk goes on with what it has. The
 * two expect functions first require equal sets of paths, then compare entry by entry; one looks
 * for a separate inode on shared extents, the other for the very same inode left alone.
 */
#include "tree_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Looking must not change what is looked at: no access time updates.
int openQuietly(const std::string& path, int flags)
{
    // The kernel grants O_NOATIME only to the file's owner or a privileged process and answers
    // others with EPERM, so the open is then repeated without it.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = ::open(path.c_str(), flags | O_CLOEXEC);
    return fd;
}

std::string contentOf(const std::string& path)
{
    std::string content;
    int fd = openQuietly(path, O_RDONLY);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
        return content;
    }
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return content;
}

// Gives timestamps a type that gtest can compare with == and print, which timespec itself lacks.
std::pair<long, long> asPair(const struct timespec& t) { return {t.tv_sec, t.tv_nsec}; }

void collect(const std::string& root, const std::string& relative, TreeSnapshot& tree)
{
    // With root "/t/src", the entry "sub/f" is read at "/t/src/sub/f"; the empty relative path is
    // the root itself and gets no trailing slash.
    std::string path = relative.empty() ? root : root + "/" + relative;
    EntryState entry;
    if (::lstat(path.c_str(), &entry.st) != 0) {
        ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
        return;
    }
    entry.xattrs = xattrsOf(path);
    if (S_ISLNK(entry.st.st_mode)) {
        entry.data = fs::read_symlink(path).string();
    } else if (S_ISREG(entry.st.st_mode)) {
        entry.data = contentOf(path);
        entry.extents = extentsOf(path);
    }
    // Taken before the entry is moved into the map. Since the mode comes from lstat, a link to a
    // directory counts as a link and is not descended into.
    bool isDirectory = S_ISDIR(entry.st.st_mode);
    tree[relative] = std::move(entry);
    if (isDirectory) {
        for (const std::string& name : namesIn(path))
            collect(root, relative.empty() ? name : relative + "/" + name, tree);
    }
}

std::string describe(const std::vector<Extent>& extents)
{
    std::ostringstream out;
    for (const Extent& e : extents)
        out << "[" << e.logical << " -> " << e.physical << " +" << e.length << " flags " << std::hex
            << e.flags << std::dec << "] ";
    return out.str();
}

// Compares extent by extent, so the same blocks reported as one extent of 8192 bytes and as two of
// 4096 count as different. Flags are left out because they may differ between files that share
// blocks.
bool sameMapping(const std::vector<Extent>& a, const std::vector<Extent>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Extent& x, const Extent& y) {
        return x.logical == y.logical && x.physical == y.physical && x.length == y.length;
    });
}

} // namespace

TreeSnapshot snapshot(const std::string& path)
{
    TreeSnapshot tree;
    collect(path, "", tree);
    return tree;
}

std::vector<Extent> extentsOf(const std::string& path)
{
    std::vector<Extent> extents;
    int fd = openQuietly(path, O_RDONLY);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
        return extents;
    }
    constexpr unsigned maxExtents = 64;
    std::vector<char> buffer(sizeof(fiemap) + maxExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    // Has the kernel write out dirty data first, so that freshly written files already have
    // physical blocks to report.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = maxExtents;
    // Stays zero if the ioctl fails, so the loop below then adds nothing and the result is empty.
    map->fm_mapped_extents = 0;
    // tmpfs keeps no extents to tell of.
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 && errno != EOPNOTSUPP)
        ADD_FAILURE() << "FIEMAP " << path << ": " << std::strerror(errno);
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
        const fiemap_extent& e = map->fm_extents[i];
        extents.push_back({e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags});
    }
    ::close(fd);
    return extents;
}

std::map<std::string, std::string> xattrsOf(const std::string& path)
{
    std::map<std::string, std::string> out;
    // 64 KiB is the kernel's upper limit for a list of names as well as for one value, so no call
    // to ask for the size is needed.
    std::string names(64 * 1024, '\0');
    ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
    if (size < 0) {
        if (errno != ENOTSUP)
            ADD_FAILURE() << "llistxattr " << path << ": " << std::strerror(errno);
        return out;
    }
    // The names come back to back, each ended by a NUL: "user.a" and "user.b" give a size of 14,
    // and `at` goes 0, 7, 14.
    for (size_t at = 0; at < static_cast<size_t>(size);) {
        std::string name(names.c_str() + at);
        // Advanced before the value is read, so that the `continue` on a failed read moves on to
        // the next name.
        at += name.size() + 1;
        std::string value(64 * 1024, '\0');
        ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (length < 0) {
            ADD_FAILURE() << "lgetxattr " << path << " " << name << ": " << std::strerror(errno);
            continue;
        }
        // Cut to the reported length and not at a NUL, so binary values are compared whole.
        value.resize(static_cast<size_t>(length));
        out[name] = value;
    }
    return out;
}

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    int fd = openQuietly(dir, O_RDONLY | O_DIRECTORY);
    // A successful fdopendir takes over the descriptor and closedir closes it; only when it fails
    // is the descriptor closed by hand.
    DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
    if (stream == nullptr) {
        ADD_FAILURE() << "listing " << dir << ": " << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

void expectCloneOf(const TreeSnapshot& source, const TreeSnapshot& clone)
{
    std::vector<std::string> sourceNames, cloneNames;
    for (const auto& [name, entry] : source)
        sourceNames.push_back(name);
    for (const auto& [name, entry] : clone)
        cloneNames.push_back(name);
    // Both lists are in the maps' key order, so they compare directly. A mismatch returns from
    // here, which is why clone.at() below finds every name.
    ASSERT_EQ(sourceNames, cloneNames);

    for (const auto& [name, from] : source) {
        SCOPED_TRACE("entry \"" + name + "\"");
        const EntryState& to = clone.at(name);
        EXPECT_EQ(from.st.st_mode & S_IFMT, to.st.st_mode & S_IFMT);
        if (!S_ISLNK(from.st.st_mode)) {
            // A source mode of 04751 must become 0751 and 02750 must become 0750, while a sticky
            // bit is expected to survive.
            EXPECT_EQ(from.st.st_mode & 07777 & ~(S_ISUID | S_ISGID), to.st.st_mode & 07777);
        }
        EXPECT_EQ(from.st.st_uid, to.st.st_uid);
        EXPECT_EQ(from.st.st_gid, to.st.st_gid);
        EXPECT_EQ(asPair(from.st.st_mtim), asPair(to.st.st_mtim));
        if (!S_ISLNK(from.st.st_mode)) {
            EXPECT_EQ(asPair(from.st.st_atim), asPair(to.st.st_atim));
        }
        EXPECT_EQ(from.xattrs, to.xattrs);
        EXPECT_EQ(from.data, to.data);
        // Within one file system, equal inode numbers would mean a hard link or the source itself,
        // which would pass all the other checks.
        EXPECT_NE(from.st.st_ino, to.st.st_ino);
        if (S_ISREG(from.st.st_mode)) {
            EXPECT_EQ(from.st.st_size, to.st.st_size);
            // Equal physical addresses show that the clone uses the source's blocks; a byte copy
            // would have equal data but lie elsewhere.
            EXPECT_TRUE(sameMapping(from.extents, to.extents))
                << "source " << describe(from.extents) << "\nclone " << describe(to.extents);
            for (const Extent& e : to.extents)
                EXPECT_TRUE(e.flags & FIEMAP_EXTENT_SHARED) << "clone extent not shared: " << describe({e});
        }
    }
}

void expectUnchanged(const TreeSnapshot& before, const TreeSnapshot& after)
{
    std::vector<std::string> beforeNames, afterNames;
    for (const auto& [name, entry] : before)
        beforeNames.push_back(name);
    for (const auto& [name, entry] : after)
        afterNames.push_back(name);
    ASSERT_EQ(beforeNames, afterNames);

    for (const auto& [name, was] : before) {
        SCOPED_TRACE("entry \"" + name + "\"");
        const EntryState& is = after.at(name);
        EXPECT_EQ(was.st.st_ino, is.st.st_ino);
        EXPECT_EQ(was.st.st_mode, is.st.st_mode);
        EXPECT_EQ(was.st.st_uid, is.st.st_uid);
        EXPECT_EQ(was.st.st_gid, is.st.st_gid);
        EXPECT_EQ(was.st.st_size, is.st.st_size);
        EXPECT_EQ(asPair(was.st.st_mtim), asPair(is.st.st_mtim));
        // User code cannot set a change time back, so this also reveals a mode, owner or attribute
        // that was altered and then restored.
        EXPECT_EQ(asPair(was.st.st_ctim), asPair(is.st.st_ctim));
        if (!S_ISLNK(was.st.st_mode)) {
            EXPECT_EQ(asPair(was.st.st_atim), asPair(is.st.st_atim));
        }
        EXPECT_EQ(was.xattrs, is.xattrs);
        EXPECT_EQ(was.data, is.data);
        // Sharing sets a flag on the source's extents; where they lie must not change.
        EXPECT_TRUE(sameMapping(was.extents, is.extents));
    }
}

// `shape` supplies only the names and tells which entries are links; the times come from a new
// lstat below `root`, which may be another tree with the same layout. Call it before taking a
// snapshot of `root`, because that reads the link targets.
std::map<std::string, std::pair<long, long>> linkAccessTimes(const std::string& root, const TreeSnapshot& shape)
{
    std::map<std::string, std::pair<long, long>> times;
    for (const auto& [name, entry] : shape) {
        if (!S_ISLNK(entry.st.st_mode))
            continue;
        struct stat st;
        if (::lstat((root + "/" + name).c_str(), &st) != 0)
            ADD_FAILURE() << "lstat " << root << "/" << name << ": " << std::strerror(errno);
        times[name] = asPair(st.st_atim);
    }
    return times;
}
