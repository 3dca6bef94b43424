// The rules of the SettingsBlock that need no registry and no device: what a
// loaded block may hold, how a stored value merges over the defaults, and what
// applying a new block asks of the device and of streaming.
#pragma once

#include "shared/settings_block.h"

namespace nodral {

// A block read at device start: out-of-range values become their defaults.
void ValidateLoadedSettings(SettingsBlock* block);

enum class StoredSettings { Taken, TooLong };
// Stored data up to 332 bytes is copied over the start of the working block
// (the rest keeps its defaults); longer data is refused and nothing is taken.
StoredSettings MergeStoredSettings(SettingsBlock* working, const void* data, uint32_t length);

// Disables every route entry whose target lies outside the matrix (the
// offending target field becomes 0) and returns the StatusBlock routing word.
uint32_t ValidateRoutes(SettingsBlock* block);

// One feature unit request, in the order the device must receive it.
struct FeatureUnitRequest {
    uint32_t unit;     // 0 = unit A, 1 = unit B
    uint32_t channel;  // 0 left, 1 right
    bool isMute;
    uint32_t value;  // mute: the mute word (nonzero = muted); volume: the low 16 bits of the volume word
};

// At most three requests per unit channel (volume; then mute and volume).
inline constexpr uint32_t kMaxFeatureUnitRequests = 12;

// What applying a new block takes, in the order the engine carries it out:
// the feature unit requests, the routing word, a streaming restart for a new
// latency, a sample-rate change; then working becomes the current block and
// is saved, and the meter bytes are cleared.
struct SettingsApplyPlan {
    SettingsBlock working;
    FeatureUnitRequest requests[kMaxFeatureUnitRequests];
    uint32_t requestCount;
    uint32_t routingActive;
    bool restartForLatency;  // stop, store working.latency in the StatusBlock, start
    bool rateChanged;        // SetSampleRate(working.sampleRate, no force)
};

// Whether a client's block may be applied at all. Values with a safe stand-in
// (rate, latency, flags, routes) are put right as the block is taken; a
// buffer size outside 32..1024 has none (the period rings are cut by it,
// and a resume takes it as the engine's), so the block is refused whole.
bool SettingsBlockAcceptable(const SettingsBlock& block);

// haveStatusBlock: without one a new latency is not taken (the current stays).
void PlanSettingsApply(const SettingsBlock& current, const SettingsBlock& requested, bool haveStatusBlock,
                       SettingsApplyPlan* plan);

}  // namespace nodral
