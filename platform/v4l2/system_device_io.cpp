/*
 * Forwards device calls to the operating system through one shared object without state, and turns
 * failed ioctls into error codes. The retry in xioctl works on whichever DeviceIo it is given, and
 * isDeviceGone tells a vanished device from other failures.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/v4l2/device_io.h"

namespace pavisto::platform::v4l2 {
namespace {

class SystemDeviceIo final : public DeviceIo {
public:
    // No mode is passed on, so the flags must not include O_CREAT.
    int open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
    void* mmap(std::size_t length, int protection, int flags, int fd, off_t offset) override {
        return ::mmap(nullptr, length, protection, flags, fd, offset);
    }
    int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override { return ::poll(fds, count, timeoutMs); }
};

}  // namespace

DeviceIo& systemDeviceIo() {
    // Built on the first call and kept until the program exits, so callers can hold the reference.
    static SystemDeviceIo io;
    return io;
}

std::error_code xioctl(DeviceIo& io, int fd, unsigned long request, void* argument) {
    for (;;) {
        if (io.ioctl(fd, request, argument) != -1) return {};
        // A signal may interrupt the call, so EINTR repeats it; EAGAIN from an empty non-blocking
        // queue goes back to the caller.
        if (errno != EINTR) return {errno, std::system_category()};
    }
}

bool isDeviceGone(std::error_code error) {
    // A video device that has been unregistered answers every call with ENODEV; ENXIO comes from
    // nodes whose driver is unbound underneath an open descriptor.
    return error == std::errc::no_such_device || error == std::errc::no_such_device_or_address;
}

}  // namespace pavisto::platform::v4l2
