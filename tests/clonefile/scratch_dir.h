#pragma once

#include <string>

// A fresh directory under `base`, removed with everything in it (read-only directories included)
// when the test is done.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& base);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Where tests put their scratch directories when the file system does not matter: TMPDIR or /tmp.
std::string temporaryBase();

// Removes `path` and everything below it, without following links.
void removeAll(const std::string& path);

// Whether something is at `path`, a dangling link included.
bool exists(const std::string& path);
