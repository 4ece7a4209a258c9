#include "capture/snapshot_encoder.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "capture/snapshot_png.h"

namespace pavisto {

SnapshotEncoder::SnapshotEncoder(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work)
    : encodeOn_(std::move(encodeOn)), work_(std::move(work)) {}

void SnapshotEncoder::answer(platform::FramePtr frame, std::shared_ptr<Viewer> client) {
    if (finishedPng_ && finishedFrame_.lock() == frame) {
        respond(*client, finishedPng_);
        return;
    }
    if (finishedFrame_.expired()) finishedPng_.reset();
    if (encoding_ && encoding_->frame == frame) {
        encoding_->clients.push_back(std::move(client));
        return;
    }
    if (!encoding_) {
        start(std::make_shared<Job>(Job{std::move(frame), {std::move(client)}}));
        return;
    }
    if (!waiting_) waiting_ = std::make_shared<Job>();
    waiting_->frame = std::move(frame);  // frames only ever get newer
    waiting_->clients.push_back(std::move(client));
}

bool SnapshotEncoder::answering() const {
    auto open = [](const std::shared_ptr<Job>& job) {
        return job && std::any_of(job->clients.begin(), job->clients.end(),
                                  [](const std::shared_ptr<Viewer>& client) { return !client->closed(); });
    };
    return open(encoding_) || open(waiting_);
}

void SnapshotEncoder::start(std::shared_ptr<Job> job) {
    encoding_ = job;
    // The job holds the encoder, so its answers go out even if the capture is gone by then.
    boost::asio::post(encodeOn_, [self = shared_from_this(), job = std::move(job)]() mutable {
        SharedBytes png;
        if (auto encoded = snapshotPng(*job->frame))
            png = std::make_shared<const std::string>(std::move(*encoded));
        boost::asio::post(self->work_, [self, job = std::move(job), png = std::move(png)]() mutable {
            self->finish(job, std::move(png));
        });
    });
}

void SnapshotEncoder::finish(const std::shared_ptr<Job>& job, SharedBytes png) {
    encoding_.reset();
    finishedFrame_ = job->frame;
    finishedPng_ = png;
    for (const auto& client : job->clients) respond(*client, png);

    auto next = std::exchange(waiting_, nullptr);
    if (!next) return;
    std::erase_if(next->clients, [](const std::shared_ptr<Viewer>& client) { return client->closed(); });
    if (!next->clients.empty()) start(std::move(next));
}

void SnapshotEncoder::respond(Viewer& client, const SharedBytes& png) {
    if (png) client.sendSnapshot(png);
    else client.unavailable(Unavailable::couldNotEncode);
}

}  // namespace pavisto
