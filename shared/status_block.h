// The status record the control driver maps into user processes.
#pragma once

#include "shared/layout.h"

namespace nodral {

struct StatusBlock {
    uint32_t bufferSize;           // 0: frames per period, 32..1024
    uint32_t cleared4;             // 4: cleared at initialisation, not used
    uint32_t sampleRate;           // 8: Hz
    uint32_t latency;              // 12: playback transfers kept in flight, 2..9
    uint32_t unused16[3];
    uint32_t keepAlive;            // 28: the ASIO client writes 20 after each notification
    uint8_t playbackMeters[2];     // 32: left, right, 0..127
    uint8_t captureMeters[2];      // 34: left, right, 0..127
    uint32_t meteringEnabled;      // 36
    uint32_t routingActive;        // 40
    uint32_t rateChangeRequested;  // 44: the endpoint driver asked for another rate while streams ran
    uint32_t pendingSamples;       // 48: raised by the driver, taken by the client with an atomic exchange
    uint32_t unused52[7];
};

static_assert(sizeof(StatusBlock) == 80);
NODRAL_CHECK_OFFSET(StatusBlock, bufferSize, 0);
NODRAL_CHECK_OFFSET(StatusBlock, cleared4, 4);
NODRAL_CHECK_OFFSET(StatusBlock, sampleRate, 8);
NODRAL_CHECK_OFFSET(StatusBlock, latency, 12);
NODRAL_CHECK_OFFSET(StatusBlock, keepAlive, 28);
NODRAL_CHECK_OFFSET(StatusBlock, playbackMeters, 32);
NODRAL_CHECK_OFFSET(StatusBlock, captureMeters, 34);
NODRAL_CHECK_OFFSET(StatusBlock, meteringEnabled, 36);
NODRAL_CHECK_OFFSET(StatusBlock, routingActive, 40);
NODRAL_CHECK_OFFSET(StatusBlock, rateChangeRequested, 44);
NODRAL_CHECK_OFFSET(StatusBlock, pendingSamples, 48);

inline constexpr uint32_t kKeepAliveAcknowledged = 20;

}  // namespace nodral
