/*
 * Builds the files and trees that the tests clone, with contents and times derived from seeds so
 * that each build repeats them. Failed system calls are recorded as test failures without stopping
 * the build. Every builder sets times after contents and modes, because writing data or adding
 * entries moves them.
 */
#include "samples.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

void check(int result, const char* what, const std::string& path)
{
    if (result != 0)
        ADD_FAILURE() << what << " " << path << ": " << std::strerror(errno);
}

void setXattr(const std::string& path, const std::string& name, const std::string& value)
{
    // Acts on a link itself instead of following it.
    check(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), "setxattr", path);
}

bool privileged() { return ::geteuid() == 0; }

} // namespace

void writeFile(const std::string& path, size_t size, int seed, off_t offset)
{
    std::mt19937 random(static_cast<unsigned>(seed));
    std::vector<char> bytes(size);
    for (char& b : bytes)
        b = static_cast<char>(random());
    // There is no O_TRUNC, so an existing longer file keeps its tail. A positive `offset` in a new
    // file leaves a hole in front of the data.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "create " << path << ": " << std::strerror(errno);
        return;
    }
    if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
        ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
    ::close(fd);
}

void setSampleTimes(const std::string& path, int seed)
{
    // Access time, then modification time. Seed 2 gives 1000172800 s and 200000002 ns for access;
    // seed % 9 keeps the nanoseconds at 800000008 or less, below the limit of one second.
    const struct timespec times[2] = {
        {1000000000 + seed * 86400, 100000001L * (seed % 9)},
        {1200000000 + seed * 86400, 123456789L + seed},
    };
    check(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), "utimensat", path);
}

void makeSampleFile(const std::string& path, int seed)
{
    writeFile(path, 3 * 4096 + 123, seed);
    setXattr(path, "user.comment", "a sample");
    // The length is explicit because the first byte is NUL and would otherwise end the string at
    // once.
    std::string binary("\0\x01\xff binary\0", 11);
    binary.append(300, 'x');
    setXattr(path, "user.binary", binary);
    // Setting a trusted attribute and giving a file away both need privilege.
    if (privileged()) {
        setXattr(path, "trusted.note", "privileged");
        check(::chown(path.c_str(), sampleUid, sampleGid), "chown", path);
    }
    // Follows chown, which can clear the set-user-ID bit.
    check(::chmod(path.c_str(), 04751), "chmod", path);
    setSampleTimes(path, seed);
}

void makeSampleTree(const std::string& root)
{
    check(::mkdir(root.c_str(), 0755), "mkdir", root);
    makeSampleFile(root + "/data", 2);
    writeFile(root + "/empty", 0, 3);
    check(::chmod((root + "/empty").c_str(), 0600), "chmod", root);
    // One block a megabyte in: the hole in front must stay a hole.
    writeFile(root + "/sparse", 4096, 4, 1 << 20);
    check(::mkdir((root + "/sub").c_str(), 0755), "mkdir", root);
    writeFile(root + "/sub/note", 100, 5);
    check(::chmod((root + "/sub/note").c_str(), 0444), "chmod", root);
    check(::mkdir((root + "/sub/nested").c_str(), 0700), "mkdir", root);
    check(::mkdir((root + "/sub/nested/deeper").c_str(), 0755), "mkdir", root);
    check(::symlink("sub/note", (root + "/link").c_str()), "symlink", root);
    check(::symlink("no/such/target", (root + "/dangling").c_str()), "symlink", root);
    setXattr(root, "user.where", "top");
    setXattr(root + "/sub/nested", "user.where", "nested");
    if (privileged())
        check(::lchown((root + "/link").c_str(), sampleUid, sampleGid), "lchown", root);
    // Set once the entries exist: new ones would otherwise inherit the group from the set-group-ID
    // bit, and an ordinary user could add nothing to "/sub" at 0555.
    check(::chmod(root.c_str(), 02750), "chmod", root);
    check(::chmod((root + "/sub").c_str(), 0555), "chmod", root);

    // Times last, deepest first: adding entries moves a directory's times.
    int seed = 10;
    for (const char* entry : {"/empty", "/sparse", "/sub/note", "/sub/nested/deeper", "/sub/nested", "/sub",
                              "/link", "/dangling", ""})
        setSampleTimes(root + entry, seed++);
}

void makeReadableTree(const std::string& root)
{
    // Modes 0755 and 0644 let other users read the whole tree, and ownership is left alone.
    check(::mkdir(root.c_str(), 0755), "mkdir", root);
    writeFile(root + "/file", 5000, 20);
    setXattr(root + "/file", "user.kind", "readable");
    check(::mkdir((root + "/dir").c_str(), 0755), "mkdir", root);
    writeFile(root + "/dir/inner", 9000, 21);
    check(::symlink("dir/inner", (root + "/link").c_str()), "symlink", root);
    int seed = 30;
    for (const char* entry : {"/file", "/dir/inner", "/dir", "/link", ""})
        setSampleTimes(root + entry, seed++);
}
