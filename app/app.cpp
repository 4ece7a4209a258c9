/*
 * Wires the process's objects together; the server's handler passes requests back to route() with
 * this App.
 */
#include "app/app.h"

#include "app/route.h"

namespace pavisto {

// Members are built in the order app.h declares them, so `token` is set before `server` takes
// `this->token`; the parameter of that name has been moved from by then.
App::App(boost::asio::io_context& work, EventChannel& events, platform::CapturePlatform& platform, const Clock& clock,
         boost::asio::any_io_executor streamEncoding, boost::asio::any_io_executor snapshotEncoding,
         boost::asio::any_io_executor opening, std::string token)
    : work(work), events(events), platform(platform), clock(clock), token(std::move(token)),
      captures({work.get_executor(), std::move(streamEncoding), std::move(snapshotEncoding), std::move(opening), events,
                clock},
               platform),
      server(work, clock, this->token,
             [this](Request request, std::shared_ptr<Client> client) { route(*this, std::move(request), std::move(client)); }) {}

}  // namespace pavisto
