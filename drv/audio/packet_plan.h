// Playback packet sizes from the device's explicit rate feedback, and the
// period clock that paces the endpoint driver's render stream.
#pragma once

#include <stdint.h>

namespace nodral {

inline constexpr uint32_t kPacketsPerTransfer = 8;  // one per 125-microsecond microframe
inline constexpr uint32_t kMicroframesPerSecond = 8000;

// The device's rate as the feedback last gave it: frames per second split
// into whole frames per microframe and the remainder per second.
struct RateState {
    uint32_t framesPerMicroframe;
    uint32_t remainder;     // frames per second modulo 8000
    uint32_t lastFeedback;  // the raw 16.16 value last taken
    uint32_t refused;       // values not taken since the rate state was cleared
};

// What the playback side can carry. A feedback value is untrusted input from
// the device: one that would overflow a packet or a transfer, or that lies
// outside nominal -1/8 .. +1/4, is not taken and the last good rate stays.
struct FeedbackLimits {
    uint32_t nominalRate;          // Hz
    uint32_t maxPacketBytes;       // the playback pipe's MaximumPacketSize
    uint32_t transferBufferBytes;  // one playback transfer buffer
    uint32_t bytesPerFrame;
};

enum class FeedbackResult { Unchanged, Taken, Refused };

// Frames per second for a 16.16 frames-per-microframe value.
uint32_t FeedbackFramesPerSecond(uint32_t value);
FeedbackResult TakeFeedback(RateState* rate, uint32_t value, const FeedbackLimits& limits);

// The plan the playback ring carries from one submission to the next.
struct PacketPlan {
    uint32_t carryAccumulator;
    uint32_t nextPacketFrames[kPacketsPerTransfer];
    uint32_t nextTransferFrames;
};

// One playback submission as the plan lays it out.
struct PlaybackSubmission {
    uint32_t frames;
    uint32_t length;  // bytes
    uint32_t packetOffsets[kPacketsPerTransfer];
    uint32_t nextFrames;  // frames planned for the submission after this one
};

// Lays out this submission from the current plan, then plans the next one
// from the rate (a packet carries one frame more one packet after the
// accumulated remainder reaches 8000). No packet carries more than
// framesPerMicroframe + 1 frames, and framesPerMicroframe alone at a whole
// rate: the largest packet TakeFeedback admits, whatever rates came before.
PlaybackSubmission PlanPlaybackSubmission(PacketPlan* plan, RateState rate, uint32_t bytesPerFrame);

// One period clock slot of the endpoint driver's streams. The accumulator
// starts equal to the period, so the first advance ticks.
struct PeriodClock {
    uint32_t accumulator;
    uint32_t period;  // frames
};

void PeriodClockArm(PeriodClock* clock, uint32_t period);
// Adds the frames of a playback submission; returns true when a period is due,
// with the accumulator value before the period is taken off in *ticked.
bool PeriodClockAdvance(PeriodClock* clock, uint32_t frames, uint32_t* ticked);

}  // namespace nodral
