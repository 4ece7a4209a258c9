#pragma once
// A capture session on one V4L2 node: the opened node as input, a capture thread that reads its
// frames and offers them to the video output.


#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "platform/platform.h"
#include "platform/session_of.h"
#include "platform/device_roster.h"
#include "platform/v4l2/node_stream.h"

namespace pavisto::platform::v4l2 {

// A node chosen for opening. open() opens it; its stream is set up when a session asks whether
// it can take the input.
class V4l2Input final : public DeviceInput {
public:
    V4l2Input(DeviceIo& io, std::string devnode, std::string id, std::uint64_t presence)
        : io(io), devnode(std::move(devnode)), id(std::move(id)), presence(presence) {}

    // Opens the node and checks it still captures (it may have been renumbered to another device
    // since it was listed).
    std::string open() override;

    DeviceIo& io;
    const std::string devnode;
    const std::string id;
    const std::uint64_t presence;
    std::unique_ptr<NodeStream> stream;  // once open
};

class V4l2Session final : public SessionOf<V4l2Input> {
public:
    V4l2Session(boost::asio::any_io_executor work, std::shared_ptr<DeviceRoster> roster);
    ~V4l2Session() override;

    // On work. Stop wakes the capture thread, joins it and closes the node.
    void startRunning() override;
    void stopRunning() override;

private:
    // Negotiates format, buffers and streaming on the node: false when it is busy or offers
    // nothing we read.
    bool accepts(const V4l2Input& input) override;

    boost::asio::any_io_executor work_;
    std::shared_ptr<DeviceRoster> roster_;
    int wakeFd_ = -1;
    std::thread capture_;
};

}  // namespace pavisto::platform::v4l2
