// Client channels, mixing and routing. Every complete capture period goes to
// every client whose capture channels are on; every playback period is the
// saturating sum of the clients' playback channels that are on. The routing
// matrix of the SettingsBlock loops client channels (and the device inputs)
// into client capture channels through small FIFOs of period buffers.
#pragma once

#include "drv/audio/period_rings.h"
#include "drv/audio/ring_ops.h"
#include "shared/settings_block.h"
#include "shared/status_block.h"

namespace nodral {

// Clients of the engine.
inline constexpr uint32_t kClientEndpoint = 0;      // the endpoint driver's streams (FrameRings)
inline constexpr uint32_t kClientReserved = 1;      // FrameRing slots, registered by nobody
inline constexpr uint32_t kClientAsio = 2;          // the ASIO client (ChannelRings)
inline constexpr uint32_t kClientDeviceInputs = 3;  // a routing source only
inline constexpr uint32_t kClients = kRouteClients;

inline constexpr uint32_t kDirectionPlayback = 0;
inline constexpr uint32_t kDirectionCapture = 1;
inline constexpr uint32_t kDirections = 2;
inline constexpr uint32_t kMixChannels = 2;  // the mixer uses channels 0 and 1 only
inline constexpr uint32_t kClientTableEntries = kClients * kDirections * kMixChannels;

inline constexpr uint32_t ClientTableIndex(uint32_t client, uint32_t direction, uint32_t channel)
{
    return 4 * client + 2 * direction + channel;
}

// Route FIFOs: one per client channel, 10 slots of one period (up to 1024 samples).
inline constexpr uint32_t kRouteFifoSlots = 10;
inline constexpr uint32_t kRouteFifoSlotSamples = kPeriodRingMaxBufferSize;
inline constexpr uint32_t kRouteFifoCount = kClients * kMixChannels;
inline constexpr uint32_t kRouteFifoPoolBytes = kRouteFifoCount * kRouteFifoSlots * kRouteFifoSlotSamples * 4;

struct RouteFifo {
    uint32_t producer;  // 0..9
    uint32_t consumer;  // 0..9
};

struct Mixer {
    uint32_t channelMask[kClients][kDirections];  // bit c: channel c switched on
    FrameRing* ringTable[kClientTableEntries];    // clients 0, 1 (3 unused)
    AsioRing asioTable[kClientTableEntries];      // client 2 only
    uint32_t asioRelease[kClientTableEntries];    // samples read from each ChannelRing in this pass
    int32_t* fifoPool;                            // kRouteFifoPoolBytes, owned by the engine
    RouteFifo fifos[kClients][kMixChannels];
    int32_t scratchPeriod[kPeriodRingMaxBufferSize * kPeriodChannels];  // a mixed period with nowhere to go
};

// What a mixing or distribution pass reads besides the mixer itself.
struct MixEnvironment {
    const SettingsBlock* settings;  // the current block (its routes are validated)
    StatusBlock* status;            // meters and the metering word; may be null
    bool transferRingsExist;        // a playback or capture transfer ring exists
};

// Empties every table and mask and zeroes the FIFO pool.
void MixerInit(Mixer* mixer, int32_t* fifoPool);

// --- Registration (callers hold both the capture and the playback lock) ------

// A client FrameRing (clients 0, 1, 3); null empties the entry. Refuses
// (false, entry unchanged) an out-of-range slot or a ring whose geometry
// would move an access outside its storage.
bool SetClientRing(Mixer* mixer, uint32_t client, uint32_t direction, uint32_t channel, FrameRing* ring);
// An ASIO ChannelRing (kernel view of the header); null empties the entry.
// Refuses (false, entry unchanged) direction or channel above 1 and a header
// that is not laid out as the format prescribes.
bool SetAsioRing(Mixer* mixer, uint32_t direction, uint32_t channel, ChannelRing* header);
void ClearAsioRings(Mixer* mixer);

// --- Channel masks -----------------------------------------------------------

bool AnyChannelOn(const Mixer* mixer);
bool ClientHasChannelOn(const Mixer* mixer, uint32_t client);
// Channels 32 and above do not exist and are ignored.
void SetChannelBit(Mixer* mixer, uint32_t client, uint32_t direction, uint32_t channel, bool on);
void ResetRouteFifo(Mixer* mixer, uint32_t client, uint32_t channel);
// A meter byte of the StatusBlock, which user mode reads while the passes
// write it: one untorn store, no order needed.
inline void SetMeter(uint8_t* meter, uint8_t value)
{
    __atomic_store_n(meter, value, __ATOMIC_RELAXED);
}

// The StatusBlock's meters go back to silence (a stop, a restart, new settings).
inline void ClearMeters(StatusBlock* status)
{
    if (!status) return;
    for (uint32_t c = 0; c < 2; ++c) {
        SetMeter(&status->playbackMeters[c], 0);
        SetMeter(&status->captureMeters[c], 0);
    }
}

// The switch-off half of SetStreamEnabled: clears the bit; with no bit left in
// any mask clears routing and the period flags; clears the meters; resets the
// channel's route FIFO for capture.
void SwitchChannelOff(Mixer* mixer, PeriodState* periods, StatusBlock* status, uint32_t client, uint32_t direction,
                      uint32_t channel);

// --- The passes --------------------------------------------------------------

// Hands one capture period (bufferSize interleaved stereo frames) to every
// client whose capture channels are on, feeds the device-input routes and
// updates the input meters. Called under the capture lock.
void DistributePeriod(Mixer* mixer, const MixEnvironment& env, const int32_t* period, uint32_t bufferSize);
// The capture completion's loop: when a period became ready, distributes and
// consumes every complete capture period. Returns how many were delivered.
uint32_t DistributeReadyPeriods(Mixer* mixer, const MixEnvironment& env, PeriodState* periods);
// Mixes one playback period into the playback period ring (into scratch space,
// dropped, when the ring is full). Called under the playback lock.
void MixPeriod(Mixer* mixer, const MixEnvironment& env, PeriodState* periods);

// Zeroes the FIFO pool and its indexes and the capture position. The playback
// position is left to the playback period ring, whose rest still plays.
void ClearRouting(Mixer* mixer, PeriodState* periods);
// The FIFO effects of applying a new block: a client channel whose fifoInput
// changes gets fresh FIFO indexes (and, switched off, an emptied capture ring);
// a change of flag A or B with no playback channel of clients 0..2 on empties
// the playback period ring.
void ApplyRouteChanges(Mixer* mixer, PeriodState* periods, const SettingsBlock& current, const SettingsBlock& next);

// --- Sample arithmetic -------------------------------------------------------

inline int32_t SaturatingAdd(int32_t a, int32_t b)
{
    const int64_t sum = int64_t(a) + b;
    if (sum > INT32_MAX) return INT32_MAX;
    if (sum < INT32_MIN) return INT32_MIN;
    return int32_t(sum);
}

// |x| as the meters take it: x for x >= 0, NOT x below, so full-scale
// negative reads 0x7FFFFFFF.
inline uint32_t MeterMagnitude(int32_t x)
{
    return x >= 0 ? uint32_t(x) : ~uint32_t(x);
}
inline uint8_t MeterByte(uint32_t peak)
{
    return uint8_t(peak >> 24);
}

}  // namespace nodral
