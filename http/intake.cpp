#include "http/intake.h"

#include <algorithm>
#include <list>
#include <optional>
#include <sys/resource.h>
#include <utility>

#include "base/utf8.h"
#include "http/request_head.h"

namespace pavisto {

namespace {

// One connection until its request line has been handed on.
struct Reading {
    std::shared_ptr<Client> client;
    RequestHead head;
    TimePoint deadline;
    // Its place among the waiting, while it is there.
    std::optional<std::list<std::shared_ptr<Reading>>::iterator> place;
};

void drain(const std::shared_ptr<Client>& client) {
    client->connection->receive(1, receiveMaximum, [client](std::string_view, bool isComplete, std::error_code error) {
        if (!isComplete && !error)
            drain(client);
        else
            client->close();
    });
}

}  // namespace

// The connections waiting for their request line, oldest (and so first due) first.
struct RequestIntake::State : std::enable_shared_from_this<State> {
    State(boost::asio::any_io_executor work, const Clock& clock, TimePoint::duration lineTimeout,
          std::size_t waitingLimit)
        : clock(clock), lineTimeout(lineTimeout), waitingLimit(waitingLimit), alarm(clock.alarm(std::move(work))) {}

    void add(const std::shared_ptr<Reading>& reading) {
        if (waiting.size() >= waitingLimit) giveUp(waiting.front());
        reading->deadline = clock.now() + lineTimeout;
        reading->place = waiting.insert(waiting.end(), reading);
        if (!alarmSet) awaitFirstDeadline();
    }

    // Its line came, or the connection ended.
    void remove(Reading& reading) {
        if (!reading.place) return;
        waiting.erase(*reading.place);
        reading.place.reset();
    }

    // Held by value: the list's reference goes with its place.
    void giveUp(std::shared_ptr<Reading> reading) {
        remove(*reading);
        // Its pending receive completes with an error and finds nothing more to do.
        reading->client->close();
    }

    void awaitFirstDeadline() {
        alarmSet = true;
        alarm->set(waiting.front()->deadline, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->alarmSet = false;
            const TimePoint now = self->clock.now();
            while (!self->waiting.empty() && self->waiting.front()->deadline <= now)
                self->giveUp(self->waiting.front());
            if (!self->waiting.empty()) self->awaitFirstDeadline();
        });
    }

    const Clock& clock;
    const TimePoint::duration lineTimeout;
    const std::size_t waitingLimit;
    std::list<std::shared_ptr<Reading>> waiting;
    const std::unique_ptr<Alarm> alarm;
    bool alarmSet = false;
};

namespace {

// The intake is held weakly: a connection must not keep it alive, nor it a connection beyond
// the wait for the line.
void read(const std::weak_ptr<RequestIntake::State>& intake, const std::shared_ptr<Reading>& reading,
          const std::shared_ptr<RequestLineHandler>& onLine) {
    reading->client->connection->receive(
        1, receiveMaximum,
        [intake, reading, onLine](std::string_view bytes, bool isComplete, std::error_code error) {
            // Closed for its deadline or to make room while this read was already on its way.
            if (reading->client->closed()) {
                if (auto state = intake.lock()) state->remove(*reading);
                return;
            }
            const auto next = reading->head.take(bytes, isComplete, static_cast<bool>(error));
            if (next == RequestHead::Next::readMore) {
                read(intake, reading, onLine);
                return;
            }
            if (auto state = intake.lock()) state->remove(*reading);
            if (next == RequestHead::Next::giveUp) {
                reading->client->close();
                return;
            }
            (*onLine)(validUtf8(reading->head.line()), reading->client);
            drain(reading->client);
        });
}

}  // namespace

std::size_t waitingForLineLimit() {
    constexpr std::size_t most = 256, fewest = 4;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return most;
    return std::clamp<std::size_t>(files.rlim_cur / 4, fewest, most);
}

RequestIntake::RequestIntake(boost::asio::any_io_executor work, const Clock& clock, TimePoint::duration lineTimeout,
                             std::size_t waitingLimit)
    : state_(std::make_shared<State>(std::move(work), clock, lineTimeout, waitingLimit)) {}

RequestIntake::~RequestIntake() = default;

void RequestIntake::serve(std::shared_ptr<Connection> connection, RequestLineHandler onLine) {
    auto reading = std::make_shared<Reading>();
    reading->client = std::make_shared<Client>(connection);
    connection->start();
    state_->add(reading);
    read(state_, reading, std::make_shared<RequestLineHandler>(std::move(onLine)));
}

std::size_t RequestIntake::waiting() const { return state_->waiting.size(); }

}  // namespace pavisto
