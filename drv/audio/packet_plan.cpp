#include "drv/audio/packet_plan.h"

namespace nodral {

uint32_t FeedbackFramesPerSecond(uint32_t value)
{
    return uint32_t((uint64_t(value) * kMicroframesPerSecond) >> 16);
}

FeedbackResult TakeFeedback(RateState* rate, uint32_t value, const FeedbackLimits& limits)
{
    if (value == rate->lastFeedback) return FeedbackResult::Unchanged;
    const uint64_t framesPerSecond = FeedbackFramesPerSecond(value);
    const uint64_t lowest = limits.nominalRate - limits.nominalRate / 8;
    const uint64_t highest = uint64_t(limits.nominalRate) + limits.nominalRate / 4;
    const uint64_t framesPerMicroframe = framesPerSecond / kMicroframesPerSecond;
    const uint64_t remainder = framesPerSecond % kMicroframesPerSecond;
    // Largest packet and transfer this rate can plan: a packet carries one
    // carry frame at most.
    const uint64_t packetBytes = (framesPerMicroframe + (remainder != 0)) * limits.bytesPerFrame;
    const uint64_t transferBytes = packetBytes * kPacketsPerTransfer;
    if (framesPerSecond < lowest || framesPerSecond > highest || packetBytes > limits.maxPacketBytes ||
        transferBytes > limits.transferBufferBytes) {
        ++rate->refused;
        return FeedbackResult::Refused;
    }
    rate->framesPerMicroframe = uint32_t(framesPerMicroframe);
    rate->remainder = uint32_t(remainder);
    rate->lastFeedback = value;
    return FeedbackResult::Taken;
}

PlaybackSubmission PlanPlaybackSubmission(PacketPlan* plan, RateState rate, uint32_t bytesPerFrame)
{
    PlaybackSubmission submission{};
    submission.frames = plan->nextTransferFrames;
    submission.length = plan->nextTransferFrames * bytesPerFrame;
    for (uint32_t k = 1; k < kPacketsPerTransfer; ++k)
        submission.packetOffsets[k] = submission.packetOffsets[k - 1] + bytesPerFrame * plan->nextPacketFrames[k - 1];

    // The carry is tested before the remainder is added, so it comes one
    // packet after the accumulator reaches 8000. A whole rate takes no carry:
    // its packets may already fill the pipe's packet size, and a frame owed
    // from a previous fractional rate waits for the next fractional one.
    plan->nextTransferFrames = 0;
    for (uint32_t k = 0; k < kPacketsPerTransfer; ++k) {
        const uint32_t carry = rate.remainder != 0 && plan->carryAccumulator >= kMicroframesPerSecond ? 1 : 0;
        plan->carryAccumulator += rate.remainder;
        if (carry) plan->carryAccumulator -= kMicroframesPerSecond;
        plan->nextPacketFrames[k] = rate.framesPerMicroframe + carry;
        plan->nextTransferFrames += plan->nextPacketFrames[k];
    }
    submission.nextFrames = plan->nextTransferFrames;
    return submission;
}

void PeriodClockArm(PeriodClock* clock, uint32_t period)
{
    clock->accumulator = period;
    clock->period = period;
}

bool PeriodClockAdvance(PeriodClock* clock, uint32_t frames, uint32_t* ticked)
{
    clock->accumulator += frames;
    if (clock->accumulator < clock->period) return false;
    *ticked = clock->accumulator;
    clock->accumulator -= clock->period;
    return true;
}

}  // namespace nodral
