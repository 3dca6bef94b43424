// The audio work of one capture and one playback transfer completion, in the
// order the completions must do it. The engine calls these under the ring's
// spin lock, between classifying the transfer and resubmitting it.
#pragma once

#include "drv/audio/mixer.h"
#include "drv/audio/packet_plan.h"

namespace nodral {

// Unpacks the received frames and hands every complete capture period to the
// clients. Returns the periods delivered (for the ASIO notification).
uint32_t CaptureTransferPass(PeriodState* periods, Mixer* mixer, const MixEnvironment& env,
                             const CaptureTransfer& transfer);

// After the URB was rebuilt with `submission`: mixes the periods this
// submission needs, then fills its buffer. Returns the periods mixed.
uint32_t PlaybackTransferPass(PeriodState* periods, Mixer* mixer, const MixEnvironment& env,
                              const PlaybackSubmission& submission, uint8_t* buffer, uint32_t bufferBytes);

}  // namespace nodral
