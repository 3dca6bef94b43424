// The engine's two period rings between the 1-millisecond USB transfers and
// the clients: captured wire data is unpacked into whole periods of 32-bit
// samples, and playback transfers are packed from mixed periods. A period is
// bufferSize frames of two interleaved channels.
#pragma once

#include "drv/audio/ring_ops.h"
#include "drv/audio/wire_format.h"

namespace nodral {

inline constexpr uint32_t kPeriodChannels = 2;
inline constexpr uint32_t kPeriodRingMinBufferSize = 32;
inline constexpr uint32_t kPeriodRingMaxBufferSize = 1024;
// Largest storage one period ring needs (4 periods of 1024 frames; 8 periods
// are used only below ceil(rate / 1000) frames, i.e. for small periods).
inline constexpr uint32_t kMaxPeriodRingBytes = 4 * kPeriodRingMaxBufferSize * kPeriodChannels * 4;

struct PeriodState {
    FrameRing captureRing;  // elements are whole periods
    FrameRing playbackRing;
    uint32_t bufferSize;        // frames per period
    uint32_t capturePosition;   // frames already written into the current capture period
    uint32_t playbackPosition;  // frames already sent from the current playback period
    bool capturePeriodReady;    // a capture period was completed and awaits distribution
    bool playbackMixPending;    // the playback side wants the mixer to run
};

uint32_t PeriodBytes(uint32_t bufferSize);
// 8 periods when a period is shorter than one millisecond, else 4.
uint32_t PeriodsPerRing(uint32_t bufferSize, uint32_t sampleRate);
// Bytes of storage each of the two period rings needs.
uint32_t PeriodRingBytes(uint32_t bufferSize, uint32_t sampleRate);

// Lays both rings over the given storage (PeriodRingBytes each, zeroed) and
// clears positions and flags. Fails for a buffer size outside 32..1024.
bool PeriodStateInit(PeriodState* state, uint32_t bufferSize, uint32_t sampleRate, uint8_t* captureStorage,
                     uint8_t* playbackStorage);
// Positions and flags back to rest; ring contents stay.
void PeriodStateClearPositions(PeriodState* state);
// Drops a pending mix and a ready capture period: after a restart or when the
// last client stops, neither belongs to anyone.
void ClearPeriodFlags(PeriodState* state);

// One capture transfer as the host controller returned it: packet k's bytes
// start at k x packetStride.
struct CaptureTransfer {
    uint8_t* buffer;
    uint32_t packetStride;
    uint32_t expectedPackets;       // packets the transfer was built with
    uint32_t packetCount;           // packets it came back with
    const uint32_t* packetLengths;  // bytes received per packet (packetCount entries)
};

// Compacts the packets, converts the received frames into the capture period
// ring (completing periods sets capturePeriodReady; a full ring drops the rest)
// and zeroes the received bytes. Returns the frames received.
uint32_t UnpackCapture(PeriodState* state, const CaptureTransfer& transfer);

// Fills one playback transfer of `frames` frames from the playback period ring
// (silence when it is empty) and sets playbackMixPending unless the frames
// still queued cover more than the following transfer (nextFrames). `frames`
// is limited to what bufferBytes holds.
void PackPlayback(PeriodState* state, uint8_t* buffer, uint32_t bufferBytes, uint32_t frames, uint32_t nextFrames);

// Frames the playback period ring still holds for the wire.
uint32_t QueuedPlaybackFrames(const PeriodState* state);

// While a mix is pending: how many periods the mixer must produce before a
// submission of `frames` frames is packed, i.e. what the queued frames lack,
// and no more than the ring has room for. Clears the pending flag.
uint32_t PeriodsToMix(PeriodState* state, uint32_t frames);

}  // namespace nodral
