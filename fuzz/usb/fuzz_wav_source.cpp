// WAV files given to the capture source are read without trusting their chunk sizes.
#include <string>
#include <vector>

#include "sim/audio_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    auto source = sim::WavSource::FromBytes(std::vector<uint8_t>(data, data + size), true, &error);
    if (source) {
        for (uint64_t i = 0; i < 4; ++i) source->At(i * 7919);
    }
    return 0;
}
