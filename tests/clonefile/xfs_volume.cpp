/*
 * Builds a throwaway XFS volume from an image file and mounts it for a test. make() works in
 * steps: mount namespace, programs, scratch directory, image, mkfs, mount point, loop mount. Each
 * step needs the ones before it, and the first to fail fills `why` and returns null. The
 * destructors unmount and clean up whatever had been reached.
 */
#include "xfs_volume.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "run_tool.h"
#include "scratch_dir.h"

namespace {

// The smallest size that mkfs.xfs accepts; the file is sparse.
constexpr off_t imageSize = 300 << 20;

// A new namespace can inherit shared propagation, which would pass its mounts back to the original
// one; the recursive MS_PRIVATE stops that. If unshare is refused, the process stays where it is.
void enterPrivateMountNamespace()
{
    static bool done = false;
    if (done)
        return;
    // Set before the attempt, so the process tries only once, even if that fails.
    done = true;
    if (::unshare(CLONE_NEWNS) == 0)
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

// A silent tool that exits with 1 gives "wait status 256", since the raw status holds the exit
// code in its high byte.
std::string describe(const ProcessRun& run)
{
    std::string text = run.err.empty() ? run.out : run.err;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text.empty() ? "wait status " + std::to_string(run.waitStatus) : text;
}

} // namespace

std::unique_ptr<XfsVolume> XfsVolume::make(std::string& why)
{
    enterPrivateMountNamespace();
    std::string mkfs = findProgram("mkfs.xfs");
    std::string mount = findProgram("mount");
    if (mkfs.empty() || mount.empty()) {
        why = "mkfs.xfs or mount is not installed";
        return nullptr;
    }

    // Owned from the start, so every early return below runs the destructor on the members set so
    // far.
    std::unique_ptr<XfsVolume> volume(new XfsVolume);
    std::string pattern = temporaryBase() + "/clonefile-xfs.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        why = "mkdtemp: " + std::string(std::strerror(errno));
        return nullptr;
    }
    volume->dir_ = name.data();
    // Other users (the unprivileged runs) must reach the mount point.
    ::chmod(volume->dir_.c_str(), 0755);
    std::string image = volume->dir_ + "/image";
    volume->mountPoint_ = volume->dir_ + "/mnt";

    int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, imageSize) != 0) {
        why = "image: " + std::string(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    ::close(fd);
    ProcessRun made = runProcess(mkfs, {"mkfs.xfs", "-q", "-m", "reflink=1", image});
    if (!made.exitedWith(0)) {
        why = "mkfs.xfs: " + describe(made);
        return nullptr;
    }
    if (::mkdir(volume->mountPoint_.c_str(), 0755) != 0) {
        why = "mkdir: " + std::string(std::strerror(errno));
        return nullptr;
    }
    ProcessRun mounted = runProcess(mount, {"mount", "-o", "loop", image, volume->mountPoint_});
    if (!mounted.exitedWith(0)) {
        why = "mount -o loop: " + describe(mounted);
        return nullptr;
    }
    volume->mounted_ = true;
    // The loop device holds the image open; it goes away with the mount.
    ::unlink(image.c_str());
    return volume;
}

XfsVolume::~XfsVolume()
{
    // A plain unmount fails while something still uses the volume; detaching then removes it from
    // the tree at once and finishes when the last user is gone.
    if (mounted_ && ::umount2(mountPoint_.c_str(), 0) != 0)
        ::umount2(mountPoint_.c_str(), MNT_DETACH);
    if (!dir_.empty()) {
        ::rmdir(mountPoint_.c_str());
        ::unlink((dir_ + "/image").c_str());
        ::rmdir(dir_.c_str());
    }
}

TmpfsMount::TmpfsMount(const std::string& path) : path_(path)
{
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m") == 0;
}

TmpfsMount::~TmpfsMount()
{
    if (mounted_ && ::umount2(path_.c_str(), 0) != 0)
        ::umount2(path_.c_str(), MNT_DETACH);
}
