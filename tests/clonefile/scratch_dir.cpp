/*
 * Creates a uniquely named directory with mkdtemp and, on destruction, empties it depth first
 * through removeAll, which discards errors instead of reporting them.
 */
#include "scratch_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& base)
{
    std::string pattern = base + "/clonefile-test.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp in " + base + ": " + std::strerror(errno));
    path_ = name.data();
}

ScratchDir::~ScratchDir() { removeAll(path_); }

std::string temporaryBase()
{
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

void removeAll(const std::string& path)
{
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        // Without write and search permission an unprivileged owner cannot unlink the children, so
        // a directory of mode 0555 becomes 0755 before it is listed.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const fs::directory_entry& entry : fs::directory_iterator(path, ec))
            removeAll(entry.path());
    }
    fs::remove(path, ec);
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}
