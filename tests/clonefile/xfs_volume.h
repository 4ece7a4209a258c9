#pragma once

#include <gtest/gtest.h>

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

// A test on its own reflink volume; skipped, with the reason, where none can be mounted.
class OnXfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        volume_ = XfsVolume::make(why);
        if (!volume_)
            GTEST_SKIP() << "no reflink file system to test on: " << why;
    }

    std::string at(const std::string& relative) const { return volume_->root() + "/" + relative; }

private:
    std::unique_ptr<XfsVolume> volume_;
};
