// Settings rules against arbitrary blocks: a stored value of any length, and
// any current and requested block. Checks the promises the engine relies on.
#include <cstdlib>
#include <cstring>

#include "drv/audio/settings_rules.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

bool RoutesValid(const nodral::SettingsBlock& block)
{
    for (const auto& client : block.routes)
        for (const nodral::RouteEntry& entry : client)
            if (entry.targetClient > 3 || entry.targetChannel > 1) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace nodral;

    // Loading: any stored length; a block that is taken comes out in range.
    SettingsBlock loaded = DefaultSettings();
    if (MergeStoredSettings(&loaded, data, uint32_t(size > 0xFFFFFFFF ? 0xFFFFFFFF : size)) == StoredSettings::Taken) {
        ValidateLoadedSettings(&loaded);
        Check(loaded.sampleRate == kDefaultSampleRate);
        Check(loaded.bufferSize >= kMinBufferSize && loaded.bufferSize <= kMaxBufferSize);
        Check(loaded.latency >= kMinLatency && loaded.latency <= kMaxLatency);
        Check(loaded.storedFlag24 <= 1 && loaded.storedFlag25 <= 1);
    } else {
        Check(size > sizeof(SettingsBlock));
    }

    // Applying: the input holds the current block, then the requested one.
    if (size < 2 * sizeof(SettingsBlock) + 1) return 0;
    SettingsBlock current, requested;
    std::memcpy(&current, data, sizeof current);
    std::memcpy(&requested, data + sizeof current, sizeof requested);
    const bool haveStatusBlock = data[2 * sizeof(SettingsBlock)] & 1;

    SettingsApplyPlan plan;
    PlanSettingsApply(current, requested, haveStatusBlock, &plan);
    const SettingsBlock& w = plan.working;
    Check(plan.requestCount <= kMaxFeatureUnitRequests);
    for (uint32_t i = 0; i < plan.requestCount; ++i) {
        Check(plan.requests[i].unit <= 1 && plan.requests[i].channel <= 1);
        if (!plan.requests[i].isMute) Check(plan.requests[i].value <= 0xFFFF);
        if (i)
            Check(plan.requests[i].unit * 2 + plan.requests[i].channel >=
                  plan.requests[i - 1].unit * 2 + plan.requests[i - 1].channel);
    }
    Check(RoutesValid(w));
    Check(w.storedFlag24 <= 1 && w.storedFlag25 <= 1);
    if (plan.restartForLatency) Check(w.latency >= kMinLatency && w.latency <= kMaxLatency);
    if (!plan.restartForLatency) Check(w.latency == current.latency);
    Check(plan.rateChanged == (requested.sampleRate != current.sampleRate));
    if (plan.rateChanged) Check(w.sampleRate == kDefaultSampleRate);

    // Applying the result over itself asks for nothing and changes nothing.
    SettingsApplyPlan again;
    PlanSettingsApply(w, w, haveStatusBlock, &again);
    Check(again.requestCount == 0 && !again.restartForLatency && !again.rateChanged);
    Check(again.routingActive == plan.routingActive);
    Check(std::memcmp(&again.working, &w, sizeof w) == 0);
    return 0;
}
