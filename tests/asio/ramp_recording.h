// Checks a WAV recording of the simulated device's counter ramp.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/audio_source.h"

namespace asio_test {

// A recording of the device's ramp: after its leading silence (before the
// capture reached the rings) every frame must follow the one before; a
// re-init leaves one break, where the device's ramp went on without the host.
struct RampRecording {
    uint64_t breaks = 0;     // runs of frames that do not follow the ramp
    uint64_t cleanTail = 0;  // frames at the end since the last break
    int64_t firstIndex = -1; // the ramp frame the recording's audio begins with
};

inline RampRecording CheckRamp(const std::string& wav)
{
    std::string error;
    auto source = sim::WavSource::FromFile(wav, false, &error);
    EXPECT_NE(source, nullptr) << error;
    RampRecording result;
    if (source == nullptr) return result;
    size_t i = 0;
    while (i < source->FrameCount() && source->At(i) == sim::Frame{}) ++i;
    if (i < source->FrameCount()) result.firstIndex = sim::CounterRamp::IndexOf(source->At(i));
    int64_t last = -1;
    bool inBreak = false;
    for (; i < source->FrameCount(); ++i) {
        const int64_t index = sim::CounterRamp::IndexOf(source->At(i));
        if (index >= 0 && (last < 0 || index == (last + 1) % (sim::CounterRamp::kWrap / 2))) {
            ++result.cleanTail;
            inBreak = false;
        } else {
            if (!inBreak) ++result.breaks;
            inBreak = index < 0;
            result.cleanTail = index >= 0 ? 1 : 0;
        }
        last = index;
    }
    return result;
}

// A 96 kHz WAV file of the ramp's first `frames` frames.
inline bool WriteRampWav(const std::string& path, uint64_t frames)
{
    std::vector<int32_t> containers(size_t(frames) * 2);
    uint64_t next = 0;
    sim::FillContainers(sim::CounterRamp(), &next, containers.data(), frames);
    return sim::WriteWavFile(path, containers, 96000);
}

}  // namespace asio_test
