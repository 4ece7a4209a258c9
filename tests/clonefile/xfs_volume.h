#pragma once

#include <memory>
#include <string>

// A fresh XFS file system with reflink on a loop device, mounted for one test. When the process may,
// it first moves into a private mount namespace, so that the mount cannot outlive it even if the
// test crashes; the image file is deleted as soon as it is mounted.
class XfsVolume {
public:
    // Null when the volume cannot be made; `why` then says what failed.
    static std::unique_ptr<XfsVolume> make(std::string& why);
    ~XfsVolume();
    XfsVolume(const XfsVolume&) = delete;
    XfsVolume& operator=(const XfsVolume&) = delete;

    const std::string& root() const { return mountPoint_; }

private:
    XfsVolume() = default;
    std::string dir_;
    std::string mountPoint_;
    bool mounted_ = false;
};

// Mounts a small tmpfs at `path` for the lifetime of the object.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string& path);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};
