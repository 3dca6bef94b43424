/*
 * Applies rules to a SettingsBlock that need no device: clamping a loaded block, copying stored
 * bytes over a working block, repairing route targets, and turning a requested block into a
 * SettingsApplyPlan. PlanSettingsApply works on a copy of the requested block and fixes that copy
 * in place. It records what differs from the current block as feature unit requests and flags, and
 * leaves the device work to the caller.
 */
#include "drv/audio/settings_rules.h"

#include <string.h>

namespace nodral {
namespace {

bool InRange(uint32_t value, uint32_t low, uint32_t high)
{
    return value >= low && value <= high;
}

// The two stored 0/1 flags, checked when loaded and when applied.
void ValidateStoredFlags(SettingsBlock* block)
{
    if (block->storedFlag24 > 1) block->storedFlag24 = 0;
    // An out-of-range first flag falls back to 0, and an out-of-range second flag falls back to 1.
    if (block->storedFlag25 > 1) block->storedFlag25 = 1;
}

void AddRequest(SettingsApplyPlan* plan, uint32_t unit, uint32_t channel, bool isMute, uint32_t value)
{
    if (plan->requestCount < kMaxFeatureUnitRequests)
        plan->requests[plan->requestCount++] = FeatureUnitRequest{unit, channel, isMute, value};
}

// A unit's mute and volume words for one channel, compared old against new.
void PlanUnitChannel(SettingsApplyPlan* plan, uint32_t unit, uint32_t channel, uint32_t oldMute, uint32_t newMute,
                     uint32_t oldVolume, uint32_t newVolume)
{
    const uint32_t volume = newVolume & 0xFFFF;
    if (newVolume != oldVolume) {
        // A new volume on a channel that is muted in the new block is sent as a mute of 1 instead
        // of a volume.
        if (newMute != 0)
            AddRequest(plan, unit, channel, true, 1);
        else
            AddRequest(plan, unit, channel, false, volume);
    }
    // Unmuting resends the volume afterwards. For example, old mute 1 and new mute 0 with a
    // changed volume give volume, mute 0, volume: the three requests that fill one unit channel's
    // share of the twelve slots.
    if (newMute != oldMute) {
        AddRequest(plan, unit, channel, true, newMute);
        if (newMute == 0) AddRequest(plan, unit, channel, false, volume);
    }
}

}  // namespace

void ValidateLoadedSettings(SettingsBlock* block)
{
    // Any rate other than the default is replaced, so a loaded block always carries
    // kDefaultSampleRate.
    if (block->sampleRate != kDefaultSampleRate) block->sampleRate = kDefaultSampleRate;
    if (!InRange(block->bufferSize, kMinBufferSize, kMaxBufferSize)) block->bufferSize = kDefaultBufferSize;
    if (!InRange(block->latency, kMinLatency, kMaxLatency)) block->latency = kDefaultLatency;
    ValidateStoredFlags(block);
}

bool SettingsBlockAcceptable(const SettingsBlock& block)
{
    return InRange(block.bufferSize, kMinBufferSize, kMaxBufferSize);
}

StoredSettings MergeStoredSettings(SettingsBlock* working, const void* data, uint32_t length)
{
    if (length > sizeof *working) return StoredSettings::TooLong;
    // Only length bytes are copied; a shorter or zero length leaves the rest of working as it was.
    memcpy(working, data, length);
    return StoredSettings::Taken;
}

uint32_t ValidateRoutes(SettingsBlock* block)
{
    // The word starts at 1 when either flag is set, and becomes 1 if any entry, once repaired, is
    // enabled or has fifoInput set.
    uint32_t active = block->flagA != 0 || block->flagB != 0;
    for (auto& clientRoutes : block->routes) {
        for (RouteEntry& entry : clientRoutes) {
            if (entry.targetChannel >= kRouteChannels) {
                entry.enabled = 0;
                entry.targetChannel = 0;
            }
            if (entry.targetClient >= kRouteClients) {
                entry.enabled = 0;
                entry.targetClient = 0;
            }
            if (entry.enabled || entry.fifoInput) active = 1;
        }
    }
    return active;
}

void PlanSettingsApply(const SettingsBlock& current, const SettingsBlock& requested, bool haveStatusBlock,
                       SettingsApplyPlan* plan)
{
    plan->working = requested;
    // Every output is reset, so a reused plan carries nothing over from its last use.
    plan->requestCount = 0;
    plan->restartForLatency = false;
    plan->rateChanged = false;
    SettingsBlock& working = plan->working;
    ValidateStoredFlags(&working);

    for (uint32_t channel = 0; channel < 2; ++channel)
        PlanUnitChannel(plan, 0, channel, current.unitAMute[channel], working.unitAMute[channel],
                        current.unitAVolume[channel], working.unitAVolume[channel]);
    for (uint32_t channel = 0; channel < 2; ++channel)
        PlanUnitChannel(plan, 1, channel, current.unitBMute[channel], working.unitBMute[channel],
                        current.unitBVolume[channel], working.unitBVolume[channel]);

    plan->routingActive = ValidateRoutes(&working);

    if (working.latency != current.latency) {
        if (haveStatusBlock) {
            // An out-of-range new latency becomes kMinLatency, not the default used at load.
            if (!InRange(working.latency, kMinLatency, kMaxLatency)) working.latency = kMinLatency;
            plan->restartForLatency = true;
        } else {
            working.latency = current.latency;
        }
    }

    if (working.sampleRate != current.sampleRate) {
        // Any differing rate is forced to the default, and the change is still flagged.
        if (working.sampleRate != kDefaultSampleRate) working.sampleRate = kDefaultSampleRate;
        plan->rateChanged = true;
    }
}

}  // namespace nodral
