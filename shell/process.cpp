/*
 * Binds the shared objects by reference and builds the capture registry on them, so whatever the
 * caller passes by reference must outlive the process object.
 */
#include "shell/process.h"

#include "http/wire.h"

namespace pavisto {

Process::Process(boost::asio::io_context& work, EventChannel& events, platform::CapturePlatform& platform,
                 const Clock& clock, Imaging& imaging, std::string token)
    : work(work), events(events), platform(platform), clock(clock), token(std::move(token)),
      captures({work.get_executor(), events, clock, imaging, &streamPart}, platform) {}

}  // namespace pavisto
