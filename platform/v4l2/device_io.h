#pragma once
// The seam around a video device node: the six system calls the backend makes on it. Tests put a
// fake device behind it; the product uses the system's calls.

#include <cstddef>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <system_error>

namespace pavisto::platform::v4l2 {

// Each call behaves like the system call of the same name: -1 (or MAP_FAILED) and errno on failure.
class DeviceIo {
public:
    virtual ~DeviceIo() = default;
    virtual int open(const std::string& path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* address, std::size_t length) = 0;
    // `fds` may mix device descriptors with ordinary ones (the wake-up eventfd).
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
};

DeviceIo& systemDeviceIo();

// ioctl, retried while a signal interrupts it; the error, or none.
std::error_code xioctl(DeviceIo& io, int fd, unsigned long request, void* argument);

// Errors that mean the device itself has gone (unplugged, driver unbound), not a passing fault.
bool isDeviceGone(std::error_code error);

}  // namespace pavisto::platform::v4l2
