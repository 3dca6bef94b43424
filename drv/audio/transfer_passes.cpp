/*
 * Capture unpacks the transfer into the period state, then hands out the periods now complete;
 * playback mixes the periods that PeriodsToMix counts for the submission's frames, then packs the
 * buffer from them.
 */
#include "drv/audio/transfer_passes.h"

namespace nodral {

uint32_t CaptureTransferPass(PeriodState* periods, Mixer* mixer, const MixEnvironment& env,
                             const CaptureTransfer& transfer)
{
    // Unpacking first lets the distribution see periods that this transfer's frames complete.
    UnpackCapture(periods, transfer);
    return DistributeReadyPeriods(mixer, env, periods);
}

uint32_t PlaybackTransferPass(PeriodState* periods, Mixer* mixer, const MixEnvironment& env,
                              const PlaybackSubmission& submission, uint8_t* buffer, uint32_t bufferBytes)
{
    const uint32_t mixed = PeriodsToMix(periods, submission.frames);
    for (uint32_t i = 0; i < mixed; ++i) MixPeriod(mixer, env, periods);
    PackPlayback(periods, buffer, bufferBytes, submission.frames, submission.nextFrames);
    return mixed;
}

}  // namespace nodral
