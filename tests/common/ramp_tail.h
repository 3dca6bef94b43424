// How a device's playback recording ends: the ramp a client played, frame
// after frame, and nothing but silence once it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/audio_source.h"

namespace nodral_test {

struct RampTail {
    size_t rampFrames = 0;       // from the first frame that is not silent to the first silent one after it
    size_t outOfOrder = 0;       // of those, frames that do not follow the one before on the ramp
    size_t firstOutOfOrder = 0;  // index among rampFrames
    int64_t jump = 0;            // where the first of them went on the ramp, relative to where it should have
    size_t loudAfter = 0;        // frames not silent after the ramp ended
};

inline RampTail AnalyseRampTail(const std::vector<sim::Frame>& played)
{
    const auto silent = [](const sim::Frame& frame) { return frame.left == 0 && frame.right == 0; };
    RampTail tail;
    size_t at = 0;
    while (at < played.size() && silent(played[at])) ++at;  // before the client's first frame
    int64_t next = -1;
    for (; at < played.size() && !silent(played[at]); ++at, ++tail.rampFrames) {
        const int64_t index = sim::CounterRamp::IndexOf(played[at]);
        if ((index < 0 || (next >= 0 && index != next)) && tail.outOfOrder++ == 0) {
            tail.firstOutOfOrder = tail.rampFrames;
            tail.jump = index - next;
        }
        next = index + 1;
    }
    for (; at < played.size(); ++at) tail.loudAfter += !silent(played[at]);
    return tail;
}

}  // namespace nodral_test
