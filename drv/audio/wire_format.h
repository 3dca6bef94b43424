// The wire format of both streams: 24-bit little-endian samples packed in 3
// bytes, two channels interleaved. Above the wire a sample is a left-justified
// 32-bit integer (the 24 bits in the upper three bytes, the lowest byte 0).
#pragma once

#include <stdint.h>

namespace nodral {

inline constexpr uint32_t kWireChannels = 2;
inline constexpr uint32_t kWireBytesPerSample = 3;
inline constexpr uint32_t kWireBytesPerFrame = kWireChannels * kWireBytesPerSample;

// Wire bytes b0 b1 b2 become the sample whose bytes, lowest first, are 00 b0 b1 b2.
inline int32_t WireToSample(const uint8_t* wire)
{
    return int32_t(uint32_t(wire[0]) << 8 | uint32_t(wire[1]) << 16 | uint32_t(wire[2]) << 24);
}

// The sample's bytes 1, 2, 3 go on the wire; the lowest byte is dropped.
inline void SampleToWire(int32_t sample, uint8_t* wire)
{
    const uint32_t bits = uint32_t(sample);
    wire[0] = uint8_t(bits >> 8);
    wire[1] = uint8_t(bits >> 16);
    wire[2] = uint8_t(bits >> 24);
}

// Frames of interleaved stereo: wire to samples and back.
inline void WireToFrames(const uint8_t* wire, int32_t* samples, uint32_t frames)
{
    for (uint32_t i = 0; i < frames * kWireChannels; ++i) samples[i] = WireToSample(wire + i * kWireBytesPerSample);
}

inline void FramesToWire(const int32_t* samples, uint8_t* wire, uint32_t frames)
{
    for (uint32_t i = 0; i < frames * kWireChannels; ++i) SampleToWire(samples[i], wire + i * kWireBytesPerSample);
}

}  // namespace nodral
