#include "drv/audio/period_rings.h"

#include <string.h>

#include "drv/audio/sample_kernels.h"

namespace nodral {
namespace {

uint32_t Min(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

}  // namespace

uint32_t PeriodBytes(uint32_t bufferSize)
{
    return bufferSize * kPeriodChannels * 4;
}

uint32_t PeriodsPerRing(uint32_t bufferSize, uint32_t sampleRate)
{
    const uint32_t framesPerMillisecond = sampleRate / 1000 + (sampleRate % 1000 != 0);
    return bufferSize < framesPerMillisecond ? 8 : 4;
}

uint32_t PeriodRingBytes(uint32_t bufferSize, uint32_t sampleRate)
{
    return PeriodsPerRing(bufferSize, sampleRate) * PeriodBytes(bufferSize);
}

bool PeriodStateInit(PeriodState* state, uint32_t bufferSize, uint32_t sampleRate, uint8_t* captureStorage,
                     uint8_t* playbackStorage)
{
    if (bufferSize < kPeriodRingMinBufferSize || bufferSize > kPeriodRingMaxBufferSize) return false;
    const uint32_t periods = PeriodsPerRing(bufferSize, sampleRate);
    memset(state, 0, sizeof *state);
    state->bufferSize = bufferSize;
    return FrameRingInit(&state->captureRing, PeriodBytes(bufferSize), periods, captureStorage, 1, 1, true) &&
           FrameRingInit(&state->playbackRing, PeriodBytes(bufferSize), periods, playbackStorage, 1, 1, true);
}

void PeriodStateClearPositions(PeriodState* state)
{
    state->capturePosition = 0;
    state->playbackPosition = 0;
    ClearPeriodFlags(state);
}

void ClearPeriodFlags(PeriodState* state)
{
    state->capturePeriodReady = false;
    state->playbackMixPending = false;
}

uint32_t UnpackCapture(PeriodState* state, const CaptureTransfer& transfer)
{
    if (transfer.packetCount != transfer.expectedPackets) return 0;

    // Packets arrive at fixed strides; move them together so frames that span
    // two packets read contiguously. A reported length beyond the stride is
    // not data of this packet.
    uint32_t received = 0;
    for (uint32_t k = 0; k < transfer.packetCount; ++k) {
        const uint32_t length = Min(transfer.packetLengths[k], transfer.packetStride);
        const uint8_t* packet = transfer.buffer + size_t(k) * transfer.packetStride;
        if (packet != transfer.buffer + received) memmove(transfer.buffer + received, packet, length);
        received += length;
    }

    const uint32_t frames = received / kWireBytesPerFrame;
    const uint8_t* wire = transfer.buffer;
    uint32_t left = frames;
    while (left) {
        const RingSpan slot = FrameRingWritable(&state->captureRing, 1);
        if (!slot.first) break;  // ring full: the rest of this transfer is dropped
        int32_t* period = reinterpret_cast<int32_t*>(slot.firstData);
        const uint32_t n = Min(left, state->bufferSize - state->capturePosition);
        ActiveSampleKernels().wireToFrames(wire, period + size_t(state->capturePosition) * kPeriodChannels, n);
        wire += size_t(n) * kWireBytesPerFrame;
        left -= n;
        state->capturePosition += n;
        if (state->capturePosition == state->bufferSize) {
            state->capturePosition = 0;
            FrameRingProduce(&state->captureRing, 1);
            state->capturePeriodReady = true;
        }
    }
    memset(transfer.buffer, 0, received);
    return frames;
}

void PackPlayback(PeriodState* state, uint8_t* buffer, uint32_t bufferBytes, uint32_t frames, uint32_t nextFrames)
{
    frames = Min(frames, bufferBytes / kWireBytesPerFrame);
    if (FrameRingFill(&state->playbackRing) == 0) {
        memset(buffer, 0, size_t(frames) * kWireBytesPerFrame);
        state->playbackPosition = 0;
        state->playbackMixPending = true;
        return;
    }
    uint8_t* wire = buffer;
    while (frames) {
        const RingSpan slot = FrameRingReadable(&state->playbackRing, 1);
        if (!slot.first) {
            // Ran dry inside the transfer: the rest of it is silence.
            memset(wire, 0, size_t(frames) * kWireBytesPerFrame);
            break;
        }
        const int32_t* period = reinterpret_cast<const int32_t*>(slot.firstData);
        const uint32_t n = Min(frames, state->bufferSize - state->playbackPosition);
        ActiveSampleKernels().framesToWire(period + size_t(state->playbackPosition) * kPeriodChannels, wire, n);
        wire += size_t(n) * kWireBytesPerFrame;
        frames -= n;
        state->playbackPosition += n;
        if (state->playbackPosition == state->bufferSize) {
            state->playbackPosition = 0;
            FrameRingConsume(&state->playbackRing, 1);
        }
    }
    // Every queued frame counts, not only the rest of the current period: a
    // transfer that ends exactly on a period boundary must still ask for more.
    if (QueuedPlaybackFrames(state) > nextFrames) return;
    state->playbackMixPending = true;
}

uint32_t QueuedPlaybackFrames(const PeriodState* state)
{
    const uint32_t fill = FrameRingFill(&state->playbackRing);
    return fill ? fill * state->bufferSize - state->playbackPosition : 0;
}

uint32_t PeriodsToMix(PeriodState* state, uint32_t frames)
{
    if (!state->playbackMixPending) return 0;
    state->playbackMixPending = false;
    // Mixing follows what the device actually takes: counting the queued
    // frames instead of a running balance keeps the mixer from drifting ahead
    // (a full ring drops client audio) or behind (the wire gets silence) when
    // the feedback moves around one period per transfer.
    const uint32_t queued = QueuedPlaybackFrames(state);
    if (queued >= frames) return 0;
    const uint32_t periods = (frames - queued + state->bufferSize - 1) / state->bufferSize;
    return Min(periods, FrameRingFree(&state->playbackRing));
}

}  // namespace nodral
