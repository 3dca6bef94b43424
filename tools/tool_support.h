// What the command-line tools share about a machine they ran.
#pragma once

#include <memory>
#include <vector>

#include "platform/portcls/audio_engine.h"
#include "sim/machine.h"
#include "wdm/private.h"

// Pool blocks both drivers still hold, by their tags.
inline uint64_t DriverPoolBlocks(sim::Machine& machine)
{
    uint64_t blocks = machine.DriverPool().blocks;
    for (ULONG tag : nodral::wdm::kPoolTags) blocks += machine.Kernel().PoolByTag(tag).blocks;
    return blocks;
}

// The speaker and the microphone of the endpoint driver, opened by the audio
// engine in that order; false when either is refused or the driver is absent.
inline bool OpenSpeakerAndMicrophone(sim::Machine& machine, std::vector<std::unique_ptr<pcm::EngineStream>>* streams)
{
    PDEVICE_OBJECT fdo = machine.EndpointDevice();
    if (fdo == nullptr) return false;
    for (const char16_t* name : {u"WaveSpeaker1", u"WaveMic1"}) {
        pcm::EngineOptions options;
        options.filter = name;
        std::unique_ptr<pcm::EngineStream> stream;
        if (!NT_SUCCESS(pcm::EngineStream::Open(fdo, options, &stream))) return false;
        streams->push_back(std::move(stream));
    }
    return true;
}
