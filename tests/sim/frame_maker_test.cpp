// Buffer reuse: a frame somebody still holds is never painted again, and held frames bound the pool.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/frame_maker.h"

namespace pavisto::platform::sim {
namespace {

// Copies stride * height bytes out of the frame, so a later comparison does not look at the same
// buffer twice.
std::vector<std::uint8_t> bytesOf(const FramePtr& frame) {
    const std::uint8_t* p = frame->data.get();
    return {p, p + frame->stride * frame->height};
}

TEST(FrameMaker, FramesHaveTheAskedSizeAndReuseReleasedBuffers) {
    FrameMaker maker;
    for (int i = 0; i < 50; ++i) {
        // The frame dies at the end of each pass, so its buffer is free again for the next call
        // and 50 frames need one allocation.
        FramePtr frame = maker.next(64, 48);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, 64);
        EXPECT_EQ(frame->height, 48);
        EXPECT_EQ(frame->stride, 64u * 4);
        ASSERT_TRUE(frame->data);
    }
    EXPECT_EQ(maker.framesMade(), 50u);
    EXPECT_EQ(maker.buffersAllocated(), 1u) << "each frame was let go before the next";
}

TEST(FrameMaker, HeldFrameIsNeverPaintedAgain) {
    FrameMaker maker;
    FramePtr held = maker.next(80, 60);
    const auto original = bytesOf(held);
    // Each result is a temporary dropped at once. The held buffer plus one that is reused 30 times
    // makes the count of 2 below.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(maker.next(80, 60));
    EXPECT_EQ(bytesOf(held), original);
    EXPECT_EQ(maker.buffersAllocated(), 2u);
}

TEST(FrameMaker, GivesNothingWhileEveryBufferIsHeldAndRecoversAfter) {
    FrameMaker maker;
    std::vector<FramePtr> held;
    for (std::size_t i = 0; i < FrameMaker::maxBuffers; ++i) held.push_back(maker.next(32, 32));
    for (const auto& frame : held) ASSERT_TRUE(frame);
    EXPECT_FALSE(maker.next(32, 32));
    // Releases exactly one buffer of a full pool, so the next call has a single candidate.
    held.erase(held.begin() + 3);
    FramePtr next = maker.next(32, 32);
    ASSERT_TRUE(next);
    for (const auto& frame : held) EXPECT_NE(frame->data.get(), next->data.get());
}

TEST(FrameMaker, NewSizeTakesEffectAndOldBuffersGoOnceReleased) {
    FrameMaker maker;
    FramePtr old = maker.next(40, 30);
    FramePtr resized = maker.next(50, 20);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->width, 50);
    EXPECT_EQ(resized->height, 20);
    EXPECT_EQ(old->width, 40);
    EXPECT_EQ(maker.buffersAllocated(), 2u);
    // With both frames released, the next call drops the 40x30 buffer and reuses the 50x20 one.
    // The count falls from 2 to 1, so it tells the buffers kept now, not the total ever made.
    old.reset();
    resized.reset();
    ASSERT_TRUE(maker.next(50, 20));
    EXPECT_EQ(maker.buffersAllocated(), 1u);
}

TEST(FrameMaker, FrameOutlivesItsMaker) {
    FramePtr frame;
    std::vector<std::uint8_t> original;
    {
        // The maker is destroyed at the end of this block, leaving the frame as the owner that
        // keeps the pixels alive.
        FrameMaker maker;
        frame = maker.next(16, 16);
        original = bytesOf(frame);
    }
    EXPECT_EQ(bytesOf(frame), original);
}

}  // namespace
}  // namespace pavisto::platform::sim
