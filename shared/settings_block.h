// The device settings record: 83 little-endian 32-bit words, stored as the
// REG_BINARY value MixerNODRAL100 in the device's driver key and exchanged
// with user mode by the settings requests.
#pragma once

#include "shared/layout.h"

namespace nodral {

inline constexpr uint32_t kRouteClients = 4;
inline constexpr uint32_t kRouteChannels = 2;

// One routing matrix entry, for one client channel.
struct RouteEntry {
    uint32_t enabled;        // [0] route this channel
    uint32_t fifoInput;      // [1] capture input comes from the route FIFO, not the device input
    uint32_t targetClient;   // [2] 0..3
    uint32_t notRead3;       // [3]
    uint32_t targetChannel;  // [4] 0..1
    uint32_t exclusive;      // [5] a routed playback channel stays out of the device output
    uint32_t notRead6;       // [6]
};

static_assert(sizeof(RouteEntry) == 7 * 4);

struct SettingsBlock {
    uint32_t sampleRate;             // word 0
    uint32_t bufferSize;             // word 1: frames
    uint32_t latency;                // word 2: playback transfers in flight
    uint32_t stored3;                // word 3
    uint32_t unitAMute[2];           // words 4, 5: left, right; nonzero = muted
    uint32_t unitAVolume[2];         // words 6, 7: low 16 bits are the UAC 2.0 volume
    uint32_t unitBMute[2];           // words 8, 9
    uint32_t unitBVolume[2];         // words 10, 11
    uint32_t meteringEnabled;        // word 12
    uint32_t stored13[4];            // words 13..16
    uint32_t flagA;                  // word 17
    uint32_t flagB;                  // word 18
    uint32_t stored19[5];            // words 19..23
    uint32_t storedFlag24;           // word 24: 0/1
    uint32_t storedFlag25;           // word 25: 0/1
    uint32_t stored26;               // word 26
    RouteEntry routes[kRouteClients][kRouteChannels];  // words 27..82
};

inline constexpr uint32_t kSettingsBlockWords = 83;
static_assert(sizeof(SettingsBlock) == kSettingsBlockWords * 4 && sizeof(SettingsBlock) == 332);
NODRAL_CHECK_OFFSET(SettingsBlock, sampleRate, 0);
NODRAL_CHECK_OFFSET(SettingsBlock, bufferSize, 4);
NODRAL_CHECK_OFFSET(SettingsBlock, latency, 8);
NODRAL_CHECK_OFFSET(SettingsBlock, stored3, 12);
NODRAL_CHECK_OFFSET(SettingsBlock, unitAMute, 16);
NODRAL_CHECK_OFFSET(SettingsBlock, unitAVolume, 24);
NODRAL_CHECK_OFFSET(SettingsBlock, unitBMute, 32);
NODRAL_CHECK_OFFSET(SettingsBlock, unitBVolume, 40);
NODRAL_CHECK_OFFSET(SettingsBlock, meteringEnabled, 48);
NODRAL_CHECK_OFFSET(SettingsBlock, stored13, 52);
NODRAL_CHECK_OFFSET(SettingsBlock, flagA, 68);
NODRAL_CHECK_OFFSET(SettingsBlock, flagB, 72);
NODRAL_CHECK_OFFSET(SettingsBlock, stored19, 76);
NODRAL_CHECK_OFFSET(SettingsBlock, storedFlag24, 96);
NODRAL_CHECK_OFFSET(SettingsBlock, storedFlag25, 100);
NODRAL_CHECK_OFFSET(SettingsBlock, stored26, 104);
NODRAL_CHECK_OFFSET(SettingsBlock, routes, 108);
static_assert(offsetof(SettingsBlock, routes) + sizeof(RouteEntry) * (1 * kRouteChannels + 1) == 108 + 3 * 28,
              "routes run client-major: client 0 ch 0, client 0 ch 1, client 1 ch 0, ...");

inline constexpr uint32_t kDefaultSampleRate = 96000;
inline constexpr uint32_t kDefaultBufferSize = 256;
inline constexpr uint32_t kMinBufferSize = 32;
inline constexpr uint32_t kMaxBufferSize = 1024;
inline constexpr uint32_t kDefaultLatency = 4;
inline constexpr uint32_t kMinLatency = 2;
inline constexpr uint32_t kMaxLatency = 9;

// Frames the control driver holds for playback between a mixed period and
// the wire, at latency `latency` (transfers in flight): the transfer it fills
// as one completes plays after those already in flight, a millisecond each.
// The ASIO driver's latencies and the endpoint's hardware latency both count it.
constexpr uint32_t PlaybackTransferFrames(uint32_t latency, uint32_t sampleRate)
{
    return (latency + 1) * (sampleRate / 1000);
}

// The block a device starts from before the registry is read.
constexpr SettingsBlock DefaultSettings()
{
    SettingsBlock block{};
    block.sampleRate = kDefaultSampleRate;
    block.bufferSize = kDefaultBufferSize;
    block.latency = kDefaultLatency;
    block.meteringEnabled = 1;
    block.storedFlag25 = 1;
    block.stored26 = 1;
    return block;
}

}  // namespace nodral
