#pragma once
// Asks an open capture node which formats, frame sizes and rates it offers.

#include <cstdint>
#include <vector>

#include "platform/v4l2/device_io.h"
#include "platform/v4l2/formats.h"

namespace pavisto::platform::v4l2 {

// Every (format, size, best rate) in a format the program can read. Continuous and stepwise
// size ranges count by their largest size; a driver that lists no sizes counts by what it accepts.
std::vector<Mode> offeredModes(DeviceIo& io, int fd, std::uint32_t bufferType);

}  // namespace pavisto::platform::v4l2
