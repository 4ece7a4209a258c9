#pragma once
// One result per frame (a stream part's JPEG, a snapshot's PNG), made away from the work queue and
// handed back on it: what the stream and the snapshot desks share.
//
// One job runs at a time. A frame asked for meanwhile waits to be made next, and a newer one takes
// its place: as soon as a result is done the newest frame's starts, so the pool never idles while
// frames wait, yet nothing older than that one frame is ever made. Whoever asks for a frame being
// made joins its job; whoever asks for another while one waits joins the waiting one, whose frame
// is then the newest anyone asked for (never older than theirs). The last result made is kept while
// its frame lives, so a frame is made once however many ask for it. A waiting job whose askers have
// all gone is skipped; a job asked for by no one in particular (a stream's paced frame, for every
// viewer) never is. Work queue only, apart from the making itself.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "base/shared_bytes.h"
#include "platform/frame.h"

namespace pavisto {

// `Asker` has closed(): one gone no longer waits.
template <class Asker>
class FrameJobs : public std::enable_shared_from_this<FrameJobs<Asker>> {
public:
    // Off work: the frame's result, or null when it cannot be made.
    using Make = std::function<SharedBytes(const platform::Frame&)>;
    // On work: a job's result, for those who asked for it, and for everyone when `broadcast`.
    using Done = std::function<void(const SharedBytes& result, std::vector<std::shared_ptr<Asker>> askers, bool broadcast)>;

    // Makes on `makeOn`, hands results back on `work`.
    FrameJobs(boost::asio::any_io_executor makeOn, boost::asio::any_io_executor work, Make make, Done done)
        : makeOn_(std::move(makeOn)), work_(std::move(work)), make_(std::move(make)), done_(std::move(done)) {}

    // The last result made, if it is of `frame`; null otherwise.
    SharedBytes kept(const platform::FramePtr& frame) const {
        return frame && keptFrame_.lock() == frame ? kept_ : nullptr;
    }
    // A result made at once, on work (a camera's JPEG that goes out as it came), is kept as if
    // made here.
    void keep(const platform::FramePtr& frame, SharedBytes result) {
        keptFrame_ = frame;
        kept_ = std::move(result);
    }

    bool busy() const { return running_ != nullptr; }
    // Whether someone still waits here for a result.
    bool awaited() const { return open(running_) || open(waiting_); }

    // `frame`'s result for `asker`, or for everyone when `asker` is null: at once when it is kept,
    // else when the job it joins is done.
    void ask(platform::FramePtr frame, std::shared_ptr<Asker> asker) {
        if (const SharedBytes result = kept(frame)) {
            if (asker) done_(result, {std::move(asker)}, false);
            else done_(result, {}, true);
            return;
        }
        if (running_ && running_->frame == frame) return join(*running_, std::move(asker));
        if (!running_) {
            start(std::make_shared<Job>(std::move(frame)));
            return join(*running_, std::move(asker));
        }
        if (!waiting_) waiting_ = std::make_shared<Job>(frame);
        waiting_->frame = std::move(frame);  // frames are only ever asked for newer
        join(*waiting_, std::move(asker));
    }

private:
    struct Job {
        explicit Job(platform::FramePtr frame) : frame(std::move(frame)) {}
        platform::FramePtr frame;
        std::vector<std::shared_ptr<Asker>> askers;
        bool broadcast = false;
    };

    static void join(Job& job, std::shared_ptr<Asker> asker) {
        if (asker) job.askers.push_back(std::move(asker));
        else job.broadcast = true;
    }
    static bool open(const std::shared_ptr<Job>& job) {
        if (!job) return false;
        for (const auto& asker : job->askers)
            if (!asker->closed()) return true;
        return false;
    }

    void start(std::shared_ptr<Job> job) {
        running_ = job;
        // The job holds these jobs, so its result goes out even if its capture is gone by then.
        boost::asio::post(makeOn_, [self = this->shared_from_this(), job = std::move(job)]() mutable {
            SharedBytes result = self->make_(*job->frame);
            const boost::asio::any_io_executor work = self->work_;
            boost::asio::post(work, [self = std::move(self), job = std::move(job), result = std::move(result)] {
                self->finish(*job, result);
            });
        });
    }

    void finish(Job& job, const SharedBytes& result) {
        running_.reset();
        keep(job.frame, result);
        // The next job starts before the result goes out, so whatever its askers do then finds
        // the jobs as they will be.
        if (auto next = std::exchange(waiting_, nullptr)) {
            std::erase_if(next->askers, [](const std::shared_ptr<Asker>& asker) { return asker->closed(); });
            if (next->broadcast || !next->askers.empty()) start(std::move(next));
        }
        done_(result, std::move(job.askers), job.broadcast);
    }

    const boost::asio::any_io_executor makeOn_;
    const boost::asio::any_io_executor work_;
    const Make make_;
    const Done done_;
    std::shared_ptr<Job> running_;
    std::shared_ptr<Job> waiting_;
    // Kept only as long as the frame lives elsewhere (as a capture's newest).
    std::weak_ptr<const platform::Frame> keptFrame_;
    SharedBytes kept_;
};

}  // namespace pavisto
