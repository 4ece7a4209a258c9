/*
 * Keeps snapshot requests until a frame comes or their deadline passes, and hands each frame with
 * its requests to the shared FrameJobs, whose callback gives one result to the whole batch.
 * frameCame() sends waiting requests through answer(), the same path as immediate ones.
 */
#include "capture/snapshot_desk.h"

#include <string>
#include <utility>

#include "capture/snapshot_encoder.h"

namespace pavisto {

namespace {

// Null marks a failed encoding, which the delivery callback turns into couldNotEncode.
SharedBytes snapshot(const platform::Frame& frame) {
    auto png = snapshotPng(frame);
    return png ? std::make_shared<const std::string>(std::move(*png)) : nullptr;
}

}  // namespace

// The delivery callback captures nothing of the desk, so it does not need the desk to exist when
// it runs.
SnapshotDesk::SnapshotDesk(boost::asio::any_io_executor encodeOn, boost::asio::any_io_executor work)
    : pngs_(std::make_shared<FrameJobs<SnapshotRequest>>(
          std::move(encodeOn), std::move(work), snapshot,
          [](const SharedBytes& png, std::vector<std::shared_ptr<SnapshotRequest>> requests, bool) {
              for (const auto& request : requests) {
                  if (png) request->sendSnapshot(png);
                  else request->unavailable(Unavailable::couldNotEncode);
              }
          })) {}

void SnapshotDesk::answer(std::shared_ptr<SnapshotRequest> request, const platform::FramePtr& frame) {
    if (!frame) {
        request->unavailable(Unavailable::noFrameYet);
        return;
    }
    pngs_->ask(frame, std::move(request));
}

void SnapshotDesk::wait(std::shared_ptr<SnapshotRequest> request, TimePoint deadline) {
    waiting_.push_back({deadline, std::move(request)});
}

void SnapshotDesk::frameCame(const platform::FramePtr& frame) {
    // The list is emptied before the first answer, so a request added meanwhile waits for the next
    // frame and cannot disturb this loop.
    for (auto& waiting : std::exchange(waiting_, {})) answer(std::move(waiting.request), frame);
}

void SnapshotDesk::expire(TimePoint now) {
    // Moved out first and told after the erase, so that a request's reaction cannot change
    // waiting_ while it is being filtered.
    std::vector<Waiting> expired;
    std::erase_if(waiting_, [&](Waiting& waiting) {
        if (waiting.deadline > now) return false;
        expired.push_back(std::move(waiting));
        return true;
    });
    for (const auto& waiting : expired) waiting.request->unavailable(Unavailable::noFrameInTime);
}

bool SnapshotDesk::busy() const { return !waiting_.empty() || pngs_->awaited(); }

void SnapshotDesk::closeAll() {
    for (auto& waiting : waiting_) waiting.request->close();
    waiting_.clear();
}

}  // namespace pavisto
