// What the command-line tools share about a machine they ran.
#pragma once

#include "sim/machine.h"
#include "wdm/private.h"

// Pool blocks both drivers still hold, by their tags.
inline uint64_t DriverPoolBlocks(sim::Machine& machine)
{
    uint64_t blocks = machine.DriverPool().blocks;
    for (ULONG tag : nodral::wdm::kPoolTags) blocks += machine.Kernel().PoolByTag(tag).blocks;
    return blocks;
}
