/*
 * Checks the rules that turn stored and requested settings blocks into the block the driver uses.
 * A stored value is merged over the defaults and then validated word by word. An apply is planned
 * from the current and requested blocks: it decides latency, rate and the stored flags, orders the
 * mute and volume requests for the two units, and reports restarts and rate changes. Route
 * validation disables entries aimed outside the matrix and returns the routing word.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drv/audio/settings_rules.h"

namespace nodral {
namespace {

// Views the block as 32-bit words, so cases can name a setting by its word index.
uint32_t* Words(SettingsBlock* block)
{
    return reinterpret_cast<uint32_t*>(block);
}

// 100 stored bytes are 25 words, so words 0 to 24 take 1000 + w and every later word keeps its
// default.
TEST(LoadedSettings, AShortStoredValueReplacesOnlyItsOwnWords)
{
    SettingsBlock working = DefaultSettings();
    std::vector<uint32_t> stored(25);
    for (uint32_t i = 0; i < 25; ++i) stored[i] = 1000 + i;
    ASSERT_EQ(MergeStoredSettings(&working, stored.data(), 100), StoredSettings::Taken);
    const SettingsBlock defaults = DefaultSettings();
    for (uint32_t w = 0; w < kSettingsBlockWords; ++w)
        EXPECT_EQ(Words(&working)[w], w < 25 ? 1000 + w : Words(const_cast<SettingsBlock*>(&defaults))[w]) << w;
}

// 333 bytes is refused and the block stays at its defaults. 332 bytes is taken, so the block holds
// at most 332 bytes. Merging alone does not range-check, so the rate keeps the 0xEE pattern.
TEST(LoadedSettings, AValueLongerThanTheBlockIsRefusedWhole)
{
    SettingsBlock working = DefaultSettings();
    std::vector<uint8_t> stored(333, 0xEE);
    EXPECT_EQ(MergeStoredSettings(&working, stored.data(), 333), StoredSettings::TooLong);
    const SettingsBlock defaults = DefaultSettings();
    EXPECT_EQ(std::memcmp(&working, &defaults, sizeof working), 0);
    EXPECT_EQ(MergeStoredSettings(&working, stored.data(), 332), StoredSettings::Taken);
    EXPECT_EQ(working.sampleRate, 0xEEEEEEEEu);
}

// The cases show the ranges. Word 0 loads as 96000 for 48000 and 0. Word 1 keeps 32 to 1024 and
// falls back to 256. Word 2 keeps 2 to 9 and falls back to 4. Word 24 keeps 1 but turns 2 into 0.
// Word 25 turns 7 into 1. Words 3 and 26 keep what was stored.
TEST(LoadedSettings, OutOfRangeValuesBecomeDefaults)
{
    const struct {
        uint32_t word, stored, loaded;
    } cases[] = {
        {0, 48000, 96000},
        {0, 96000, 96000},
        {0, 0, 96000},
        {1, 31, 256},
        {1, 32, 32},
        {1, 1024, 1024},
        {1, 1025, 256},
        {2, 1, 4},
        {2, 2, 2},
        {2, 9, 9},
        {2, 10, 4},
        {24, 1, 1},
        {24, 2, 0},
        {25, 0, 0},
        {25, 7, 1},
        {26, 99, 99},
        {3, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SettingsBlock block = DefaultSettings();
        Words(&block)[c.word] = c.stored;
        ValidateLoadedSettings(&block);
        EXPECT_EQ(Words(&block)[c.word], c.loaded) << "word " << c.word << " stored " << c.stored;
    }
}

// The block differs from the defaults in a mute, a volume and an enabled route. Comparing it with
// itself sends nothing, and routing is still reported active from that route.
TEST(ApplySettings, AnIdenticalBlockAsksForNothing)
{
    SettingsBlock current = DefaultSettings();
    current.unitAMute[1] = 1;
    current.unitBVolume[0] = 0x1234;
    current.routes[0][1] = RouteEntry{1, 0, 2, 0, 1, 1, 0};
    SettingsApplyPlan plan;
    PlanSettingsApply(current, current, true, &plan);
    EXPECT_EQ(plan.requestCount, 0u);
    EXPECT_FALSE(plan.restartForLatency);
    EXPECT_FALSE(plan.rateChanged);
    EXPECT_EQ(plan.routingActive, 1u);
    EXPECT_EQ(std::memcmp(&plan.working, &current, sizeof current), 0);
}

// Requested 12 or 0 lies outside 2 to 9 and is applied as 2 with a restart. 9 is kept and restarts
// because it differs from 4. Without a status block the latency stays at the current 4 and nothing
// restarts. Going from 0 to 4 restarts.
TEST(ApplySettings, LatencyOutsideTwoToNineIsAppliedAsTwoWithARestart)
{
    const struct {
        uint32_t current, requested;
        bool haveStatusBlock;
        uint32_t applied;
        bool restart;
    } cases[] = {
        {4, 12, true, 2, true}, {4, 0, true, 2, true},    {4, 9, true, 9, true},
        {4, 4, true, 4, false}, {4, 12, false, 4, false}, {0, 4, true, 4, true},
    };
    for (const auto& c : cases) {
        SettingsBlock current = DefaultSettings();
        current.latency = c.current;
        SettingsBlock requested = current;
        requested.latency = c.requested;
        SettingsApplyPlan plan;
        PlanSettingsApply(current, requested, c.haveStatusBlock, &plan);
        EXPECT_EQ(plan.working.latency, c.applied) << c.current << " -> " << c.requested;
        EXPECT_EQ(plan.restartForLatency, c.restart) << c.current << " -> " << c.requested;
    }
}

// A request of 48000 is applied as 96000 and still counts as a rate change. So does moving from
// the rate 0 of a device start to 96000.
TEST(ApplySettings, OnlyNinetySixKilohertzIsTakenAsRate)
{
    SettingsBlock current = DefaultSettings();
    SettingsBlock requested = current;
    requested.sampleRate = 48000;
    SettingsApplyPlan plan;
    PlanSettingsApply(current, requested, true, &plan);
    EXPECT_TRUE(plan.rateChanged);
    EXPECT_EQ(plan.working.sampleRate, 96000u);

    current.sampleRate = 0;  // the all-zero block of a device start
    requested.sampleRate = 96000;
    PlanSettingsApply(current, requested, true, &plan);
    EXPECT_TRUE(plan.rateChanged);
    EXPECT_EQ(plan.working.sampleRate, 96000u);
}

// A request of 5 becomes 0 for flag 24 and 1 for flag 25, the same as the load rules for words 24
// and 25.
TEST(ApplySettings, StoredFlagsAreKeptToZeroOrOne)
{
    SettingsBlock current = DefaultSettings();
    SettingsBlock requested = current;
    requested.storedFlag24 = 5;
    requested.storedFlag25 = 5;
    SettingsApplyPlan plan;
    PlanSettingsApply(current, requested, true, &plan);
    EXPECT_EQ(plan.working.storedFlag24, 0u);
    EXPECT_EQ(plan.working.storedFlag25, 1u);
}

// Mute and volume: what one change of one unit channel sends.
TEST(ApplySettings, MuteAndVolumeRequestsFollowTheirRules)
{
    using R = FeatureUnitRequest;
    // Volumes are sent as their low 16 bits (0x12345678 gives 0x5678). A volume change while muted
    // resends the mute instead. Unmuting sends mute 0 and then the volume. When the volume changes
    // too, that volume goes out before the mute as well as after it. Muting with a volume change
    // sends the mute twice.
    const struct {
        const char* what;
        uint32_t oldMute, newMute, oldVolume, newVolume;
        std::vector<R> sent;
    } cases[] = {
        {"nothing changed", 1, 1, 7, 7, {}},
        {"volume while unmuted", 0, 0, 7, 0x12345678, {{0, 0, false, 0x5678}}},
        {"volume while muted sends mute", 1, 1, 7, 9, {{0, 0, true, 1}}},
        {"mute set", 0, 3, 7, 7, {{0, 0, true, 3}}},
        {"mute cleared sends mute 0 then volume", 1, 0, 7, 7, {{0, 0, true, 0}, {0, 0, false, 7}}},
        {"both, unmuting", 1, 0, 7, 8, {{0, 0, false, 8}, {0, 0, true, 0}, {0, 0, false, 8}}},
        {"both, muting", 0, 1, 7, 8, {{0, 0, true, 1}, {0, 0, true, 1}}},
    };
    for (const auto& c : cases) {
        SettingsBlock current = DefaultSettings();
        current.unitAMute[0] = c.oldMute;
        current.unitAVolume[0] = c.oldVolume;
        SettingsBlock requested = current;
        requested.unitAMute[0] = c.newMute;
        requested.unitAVolume[0] = c.newVolume;
        SettingsApplyPlan plan;
        PlanSettingsApply(current, requested, true, &plan);
        ASSERT_EQ(plan.requestCount, c.sent.size()) << c.what;
        for (size_t i = 0; i < c.sent.size(); ++i) {
            EXPECT_EQ(plan.requests[i].unit, c.sent[i].unit) << c.what << " #" << i;
            EXPECT_EQ(plan.requests[i].channel, c.sent[i].channel) << c.what << " #" << i;
            EXPECT_EQ(plan.requests[i].isMute, c.sent[i].isMute) << c.what << " #" << i;
            EXPECT_EQ(plan.requests[i].value, c.sent[i].value) << c.what << " #" << i;
        }
    }
}

// All four volumes differ from zero, so the four requests come in unit, then channel order.
// Request i is unit i / 2, channel i % 2, with value i + 1.
TEST(ApplySettings, RequestsGoUnitAThenUnitBChannelZeroThenOne)
{
    SettingsBlock current{};  // the all-zero block of a device start
    SettingsBlock requested = DefaultSettings();
    requested.unitAVolume[0] = 1;
    requested.unitAVolume[1] = 2;
    requested.unitBVolume[0] = 3;
    requested.unitBVolume[1] = 4;
    SettingsApplyPlan plan;
    PlanSettingsApply(current, requested, true, &plan);
    ASSERT_EQ(plan.requestCount, 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(plan.requests[i].unit, i / 2);
        EXPECT_EQ(plan.requests[i].channel, i % 2);
        EXPECT_EQ(plan.requests[i].value, i + 1);
    }
    EXPECT_TRUE(plan.restartForLatency) << "0 -> 4 at device start";
}

TEST(Routes, EntriesAimingOutsideTheMatrixAreDisabledAndTheRoutingWordFollows)
{
    SettingsBlock block = DefaultSettings();
    EXPECT_EQ(ValidateRoutes(&block), 0u);

    // The third RouteEntry field is the target client and the fifth the target channel. Client 4
    // and channel 2 lie outside the matrix, while client 3, channel 1 lies inside.
    block.routes[0][0] = RouteEntry{1, 0, 4, 0, 0, 0, 0};  // target client 4
    block.routes[1][1] = RouteEntry{1, 0, 0, 0, 2, 0, 0};  // target channel 2
    block.routes[2][0] = RouteEntry{1, 0, 3, 0, 1, 1, 0};  // valid
    EXPECT_EQ(ValidateRoutes(&block), 1u);
    EXPECT_EQ(block.routes[0][0].enabled, 0u);
    EXPECT_EQ(block.routes[0][0].targetClient, 0u);
    EXPECT_EQ(block.routes[1][1].enabled, 0u);
    EXPECT_EQ(block.routes[1][1].targetChannel, 0u);
    EXPECT_EQ(block.routes[2][0].enabled, 1u);

    const struct {
        const char* what;
        void (*set)(SettingsBlock*);
        uint32_t word;
    } words[] = {
        {"nothing", [](SettingsBlock*) {}, 0},
        {"an enabled entry", [](SettingsBlock* b) { b->routes[3][1].enabled = 1; }, 1},
        {"a fifo input", [](SettingsBlock* b) { b->routes[2][1].fifoInput = 1; }, 1},
        {"flag A", [](SettingsBlock* b) { b->flagA = 1; }, 1},
        {"flag B", [](SettingsBlock* b) { b->flagB = 9; }, 1},
        {"only an invalid entry", [](SettingsBlock* b) { b->routes[0][0] = RouteEntry{1, 0, 9, 0, 0, 0, 0}; }, 0},
    };
    // The word is 1 when an entry is enabled, a fifo input is set, or flag A or flag B is nonzero.
    // An invalid entry alone gives 0 because it is disabled before the word is computed.
    for (const auto& w : words) {
        SettingsBlock b = DefaultSettings();
        w.set(&b);
        EXPECT_EQ(ValidateRoutes(&b), w.word) << w.what;
    }
}

}  // namespace
}  // namespace nodral
