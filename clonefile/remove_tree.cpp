/*
 * Deletes depth first: a directory is opened, made accessible to its owner, emptied by recursion
 * and then removed itself. Errors are not reported.
 */
#include "clonefile/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "clonefile/unique_fd.h"

namespace {

// Collects the names before anything is unlinked, because removing entries during readdir can
// disturb the listing. An unreadable directory gives an empty list.
std::vector<std::string> entriesOf(int fd)
{
    std::vector<std::string> names;
    int listFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0)
        return names;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

} // namespace

void removeTree(int dir, const char* name)
{
    // On Linux, unlinking a directory without AT_REMOVEDIR fails with EISDIR, the one error that
    // leads on to the recursion.
    if (::unlinkat(dir, name, 0) == 0 || errno != EISDIR)
        return;
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return;
    // A cloned directory may already carry its source's read-only mode.
    ::fchmod(fd.get(), 0700);
    for (const std::string& entry : entriesOf(fd.get()))
        removeTree(fd.get(), entry.c_str());
    ::unlinkat(dir, name, AT_REMOVEDIR);
}
