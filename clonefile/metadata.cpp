#include "clonefile/metadata.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The names of the extended attributes of `fd`, NUL-separated as the kernel lists them.
int listNames(int fd, std::vector<char>& names)
{
    for (;;) {
        ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0)
            return errno;
        names.resize(static_cast<size_t>(size));
        if (size == 0)
            return 0;
        size = ::flistxattr(fd, names.data(), names.size());
        if (size >= 0) {
            names.resize(static_cast<size_t>(size));
            return 0;
        }
        if (errno != ERANGE) // ERANGE: an attribute was added since the size was asked
            return errno;
    }
}

std::vector<std::string_view> split(const std::vector<char>& names)
{
    std::vector<std::string_view> out;
    for (size_t at = 0; at < names.size();) {
        std::string_view name(names.data() + at);
        out.push_back(name);
        at += name.size() + 1;
    }
    return out;
}

int readValue(int fd, const char* name, std::vector<char>& value)
{
    for (;;) {
        ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0)
            return errno;
        value.resize(static_cast<size_t>(size));
        size = ::fgetxattr(fd, name, value.data(), value.size());
        if (size >= 0) {
            value.resize(static_cast<size_t>(size));
            return 0;
        }
        if (errno != ERANGE)
            return errno;
    }
}

// Attributes outside "user." (security labels, trusted attributes, capabilities) need privileges
// that the process may lack; like the owner, they are kept only as far as the process may set them.
bool notPermitted(std::string_view name, int err)
{
    return !name.starts_with("user.") && (err == EPERM || err == EACCES || err == EOPNOTSUPP);
}

int copyXattrs(int srcFd, int dstFd)
{
    std::vector<char> srcList;
    if (int err = listNames(srcFd, srcList))
        return err;
    std::vector<std::string_view> srcNames = split(srcList);
    std::vector<char> value;
    for (std::string_view name : srcNames) {
        const char* cname = name.data(); // each name is NUL-terminated inside srcList
        int err = readValue(srcFd, cname, value);
        if (err == ENODATA) // removed since it was listed
            continue;
        if (err != 0)
            return err;
        if (::fsetxattr(dstFd, cname, value.data(), value.size(), 0) != 0 && !notPermitted(name, errno))
            return errno;
    }

    // A new file can come with attributes of its own, such as an ACL inherited from the
    // destination directory's default ACL; the clone keeps only the source's.
    std::vector<char> dstList;
    if (int err = listNames(dstFd, dstList))
        return err;
    for (std::string_view name : split(dstList)) {
        if (std::find(srcNames.begin(), srcNames.end(), name) != srcNames.end())
            continue;
        if (::fremovexattr(dstFd, name.data()) != 0 && errno != ENODATA && !notPermitted(name, errno))
            return errno;
    }
    return 0;
}

// EPERM: not privileged; EINVAL: the id has no mapping in this user namespace.
bool mayNotChown(int err) { return err == EPERM || err == EINVAL; }

int copyOwner(int dstFd, const struct stat& st)
{
    if (::fchown(dstFd, st.st_uid, st.st_gid) == 0)
        return 0;
    if (!mayNotChown(errno))
        return errno;
    // An ordinary user may still hand the file to a group it belongs to.
    if (::fchown(dstFd, static_cast<uid_t>(-1), st.st_gid) == 0 || mayNotChown(errno))
        return 0;
    return errno;
}

} // namespace

int copyMetadata(int srcFd, const struct stat& st, int dstFd)
{
    // The owner first: changing it drops file capabilities, which come with the attributes.
    if (int err = copyOwner(dstFd, st))
        return err;
    if (int err = copyXattrs(srcFd, dstFd))
        return err;
    if (::fchmod(dstFd, st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0)
        return errno;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dstFd, times) != 0)
        return errno;
    return 0;
}

int copyLinkMetadata(const struct stat& st, int dstDir, const char* name)
{
    if (::fchownat(dstDir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!mayNotChown(errno))
            return errno;
        if (::fchownat(dstDir, name, static_cast<uid_t>(-1), st.st_gid, AT_SYMLINK_NOFOLLOW) != 0
            && !mayNotChown(errno))
            return errno;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(dstDir, name, times, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return 0;
}
