// The streaming engine on the machine: feedback and packet sizes, transfers
// in flight, the reuse rule, settings persistence, long runs against a
// drifting device clock, and a hostile device.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "drv_test_support.h"
#include "sim/endpoint_client.h"

namespace {

using drvtest::AsDriver;
using sim::EndpointClient;

class StreamingTest : public drvtest::MachineTest {
protected:
    nodral::StreamEngine& Engine() { return machine_.Engine()->engine; }
    nodral::IsoRing* Ring(nodral::RingRole role) { return Engine().rings[ULONG(role)]; }

    void ApplyLatency(uint32_t latency)
    {
        nodral::SettingsBlock block = Engine().settings;
        block.latency = latency;
        AsDriver(machine_, [&] { nodral::ApplySettings(&Engine(), block); });
    }
};

struct FeedbackCase {
    uint32_t value;
    uint32_t framesPerMicroframe;
    uint32_t remainder;
    double framesPerSecond;
};

void PrintTo(const FeedbackCase& c, std::ostream* os) { *os << std::hex << "0x" << c.value; }

class FeedbackRates : public StreamingTest, public ::testing::WithParamInterface<FeedbackCase> {};

TEST_P(FeedbackRates, SetThePlaybackPacketSizes)
{
    const FeedbackCase& c = GetParam();
    machine_.Device().SetFeedbackOverride(c.value);
    machine_.PlugIn();
    machine_.AdvanceMs(20);
    EXPECT_EQ(Engine().rate.framesPerMicroframe, c.framesPerMicroframe);
    EXPECT_EQ(Engine().rate.remainder, c.remainder);
    const sim::SinkReport before = machine_.Device().PlaybackReport();
    machine_.AdvanceMs(1000);
    const sim::SinkReport after = machine_.Device().PlaybackReport();
    EXPECT_NEAR(double(after.framesReceived - before.framesReceived), c.framesPerSecond, 13.0);
    EXPECT_EQ(after.malformedPackets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Values, FeedbackRates,
                         ::testing::Values(FeedbackCase{0x000C0000, 12, 0, 96000.0},   // 96 frames per transfer
                                           FeedbackCase{0x000C2000, 12, 1000, 97000.0}));

TEST_F(StreamingTest, WithoutUsableFeedbackPlaybackTransfersAreEmpty)
{
    machine_.Device().SetFeedbackOverride(0);  // far outside the window: never taken
    machine_.PlugIn();
    machine_.AdvanceMs(50);
    const sim::SinkReport sink = machine_.Device().PlaybackReport();
    EXPECT_EQ(sink.framesReceived, 0u);
    EXPECT_GT(sink.emptyPackets, 0u);
    EXPECT_EQ(Engine().rate.framesPerMicroframe, 0u);
}

TEST_F(StreamingTest, KeepsTheLatencyInFlightAndTenCaptureTransfers)
{
    machine_.PlugIn();
    ApplyLatency(9);
    machine_.AdvanceMs(10);
    ASSERT_NE(Ring(nodral::RingRole::Playback), nullptr);
    EXPECT_EQ(Ring(nodral::RingRole::Playback)->outstanding, 9);
    EXPECT_EQ(Ring(nodral::RingRole::Capture)->outstanding, 10);
    EXPECT_EQ(Ring(nodral::RingRole::Feedback)->outstanding, 10);
    EXPECT_EQ(machine_.Port()->UrbIrpsInFlight(), 29u);
}

TEST_F(StreamingTest, ReusesTransfersTheControllerNeverReachedAndDropsFailedOnes)
{
    machine_.PlugIn();
    machine_.AdvanceMs(5);
    // Faults apply to transfers submitted from now on; ten are already scheduled ahead.
    machine_.Device().Faults().FailIsoTransfersAsNotAccessed(sim::kCaptureEndpoint, 3);
    const uint64_t framesBefore = machine_.Device().CaptureCounts().framesSent;
    machine_.AdvanceMs(30);
    EXPECT_EQ(Ring(nodral::RingRole::Capture)->outstanding, 10);
    EXPECT_LT(machine_.Device().CaptureCounts().framesSent - framesBefore, 30u * 96u);  // three transfers carried nothing

    sim::IsoFault fault;
    fault.packetStatus = USBD_STATUS_XACT_ERROR;
    fault.urbStatus = USBD_STATUS_CANCELED;  // cancelled, but no packet left untouched
    machine_.Device().Faults().FailIsoTransfers(sim::kCaptureEndpoint, 2, fault);
    machine_.AdvanceMs(30);
    EXPECT_EQ(Ring(nodral::RingRole::Capture)->outstanding, 8);
}

std::vector<uint8_t> StoredSettings(sim::Machine& machine)
{
    km::RegistryValue value;
    if (!machine.Kernel().Registry().GetValue(machine.SettingsKeyPath(), u"MixerNODRAL100", &value)) return {};
    EXPECT_EQ(value.type, ULONG(REG_BINARY));
    return value.data;
}

// The device's own delays, which the ASIO driver adds to its latencies:
// the table's unless the driver key holds a DWORD a device could have.
TEST(DeviceDelaysTest, TheTablesUnlessTheDriverKeyHoldsAPlausibleDword)
{
    struct Case {
        const char* what;
        uint32_t type;
        std::vector<uint32_t> input, output;  // the values' words, none when absent
        uint32_t expectInput, expectOutput;
    };
    const Case cases[] = {
        {"no values", REG_DWORD, {}, {}, 24, 84},
        {"both set", REG_DWORD, {30}, {0}, 30, 0},
        {"the largest", REG_DWORD, {9600}, {9600}, 9600, 9600},
        {"beyond 100 ms", REG_DWORD, {9601}, {0xFFFFFFFF}, 24, 84},
        {"not a DWORD", REG_BINARY, {30}, {30}, 24, 84},
        {"two words", REG_DWORD, {30, 30}, {30, 30}, 24, 84},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Machine machine;
        const auto store = [&](const char16_t* name, const std::vector<uint32_t>& words) {
            if (words.empty()) return;
            std::vector<uint8_t> bytes(words.size() * 4);
            std::memcpy(bytes.data(), words.data(), bytes.size());
            machine.Kernel().Registry().SetValue(machine.SettingsKeyPath(), name, c.type, bytes);
        };
        store(u"InputDelayFrames", c.input);
        store(u"OutputDelayFrames", c.output);
        machine.PlugIn();
        EXPECT_EQ(machine.Engine()->engine.delays.inputFrames, c.expectInput);
        EXPECT_EQ(machine.Engine()->engine.delays.outputFrames, c.expectOutput);
        machine.Unplug();
    }
}

TEST_F(StreamingTest, AShortStoredValueReplacesOnlyItsWords)
{
    nodral::SettingsBlock stored = nodral::DefaultSettings();
    stored.sampleRate = 48000;  // loaded as 96000
    stored.bufferSize = 128;
    stored.storedFlag24 = 1;
    stored.storedFlag25 = 0;  // beyond the 100 stored bytes: keeps its default 1
    std::vector<uint8_t> bytes(100);
    std::memcpy(bytes.data(), &stored, bytes.size());
    machine_.Kernel().Registry().SetValue(machine_.SettingsKeyPath(), u"MixerNODRAL100", REG_BINARY, bytes);

    machine_.PlugIn();
    const nodral::SettingsBlock& current = Engine().settings;
    EXPECT_EQ(current.sampleRate, 96000u);
    EXPECT_EQ(current.bufferSize, 128u);
    EXPECT_EQ(current.storedFlag24, 1u);
    EXPECT_EQ(current.storedFlag25, 1u);
    EXPECT_EQ(machine_.Engine()->status->bufferSize, 128u);
    // Saved back at once, whole.
    const std::vector<uint8_t> saved = StoredSettings(machine_);
    ASSERT_EQ(saved.size(), sizeof(nodral::SettingsBlock));
    EXPECT_EQ(std::memcmp(saved.data(), &current, saved.size()), 0);
}

TEST_F(StreamingTest, AStoredValueLongerThanTheBlockIsRefused)
{
    std::vector<uint8_t> bytes(400, 0x11);
    machine_.Kernel().Registry().SetValue(machine_.SettingsKeyPath(), u"MixerNODRAL100", REG_BINARY, bytes);
    machine_.PlugIn();
    EXPECT_EQ(Engine().settings.bufferSize, 256u);
    EXPECT_NE(machine_.DebugText().find("LoadRegistry C0000023"), std::string::npos);  // STATUS_BUFFER_TOO_SMALL
}

TEST_F(StreamingTest, ALatencyOutOfRangeIsAppliedAsTwoWithARestart)
{
    machine_.PlugIn();
    machine_.AdvanceMs(5);
    ApplyLatency(12);
    EXPECT_EQ(Engine().settings.latency, 2u);
    EXPECT_EQ(machine_.Engine()->status->latency, 2u);
    machine_.AdvanceMs(5);
    EXPECT_EQ(Ring(nodral::RingRole::Playback)->transferCount, 2u);
    EXPECT_EQ(Ring(nodral::RingRole::Playback)->outstanding, 2);
    nodral::SettingsBlock stored;
    const std::vector<uint8_t> saved = StoredSettings(machine_);
    ASSERT_EQ(saved.size(), sizeof stored);
    std::memcpy(&stored, saved.data(), sizeof stored);
    EXPECT_EQ(stored.latency, 2u);
}

TEST_F(StreamingTest, AnIdenticalBlockSendsNothingAndIsSaved)
{
    machine_.PlugIn();
    machine_.Kernel().Registry().DeleteValue(machine_.SettingsKeyPath(), u"MixerNODRAL100");
    machine_.Device().ClearClassRequestLog();
    const nodral::SettingsBlock same = Engine().settings;
    AsDriver(machine_, [&] { nodral::ApplySettings(&Engine(), same); });
    EXPECT_TRUE(machine_.Device().ClassRequests().empty());
    EXPECT_EQ(StoredSettings(machine_).size(), sizeof(nodral::SettingsBlock));
}

// A minute of streaming against a device clock that starts 500 ppm fast and
// drifts to 500 ppm slow: the captured ramp arrives bit-exact and without a
// gap, and the device plays the client's ramp bit-exact without underruns.
TEST_F(StreamingTest, AMinuteAgainstADriftingClockIsBitExact)
{
    machine_.Device().SetClockOffsetPpm(500);
    machine_.Device().SetClockDriftPpmPerSecond(-1000.0 / 60.0);
    machine_.Device().SetPlaybackExpected(std::make_shared<sim::CounterRamp>());
    machine_.PlugIn();
    machine_.AdvanceMs(20);
    EndpointClient client(machine_);
    client.FeedPlayback(4096);
    client.Start();
    for (int ms = 0; ms < 60'000; ++ms) {
        machine_.AdvanceMs(1);
        client.DrainCapture();
        client.FeedPlayback(4096);
    }
    client.Stop();
    EXPECT_EQ(client.CaptureErrors(), 0u);
    EXPECT_GT(client.CapturedFrames(), 59u * 96000u);
    const sim::SinkReport sink = machine_.Device().PlaybackReport();
    EXPECT_EQ(sink.sampleErrors, 0u) << "first error at frame " << sink.firstErrorFrame;
    EXPECT_GT(sink.comparedFrames, 59u * 96000u);
    EXPECT_EQ(sink.underrunEvents, 0u);
    EXPECT_EQ(sink.gapEvents, 0u);
}

TEST_F(StreamingTest, SurvivesTransferErrorsAndAStallMidStream)
{
    machine_.PlugIn();
    EndpointClient client(machine_);
    client.FeedPlayback(4096);
    client.Start();
    machine_.AdvanceMs(50);
    sim::IsoFault fault;
    machine_.Device().Faults().FailIsoTransfers(sim::kCaptureEndpoint, 3, fault);  // for transfers submitted from now
    machine_.Device().HaltEndpoint(sim::kPlaybackEndpoint);
    for (int ms = 0; ms < 40; ++ms) {  // before the watchdog's first look, 100 ms after the start
        machine_.AdvanceMs(1);
        client.DrainCapture();
        client.FeedPlayback(4096);
    }
    EXPECT_EQ(Ring(nodral::RingRole::Capture)->outstanding, 10);  // failed transfers went round again
    EXPECT_EQ(Engine().playbackAlive, 0);                          // every playback transfer stalled

    // Switching the channels off and on again rebuilds the dead rings.
    client.Stop();
    client.Start();
    const uint64_t framesBefore = machine_.Device().PlaybackReport().framesReceived;
    for (int ms = 0; ms < 50; ++ms) {
        machine_.AdvanceMs(1);
        client.FeedPlayback(4096);
    }
    EXPECT_EQ(Ring(nodral::RingRole::Capture)->outstanding, 10);
    EXPECT_GT(machine_.Device().PlaybackReport().framesReceived, framesBefore + 4000);
    client.Stop();
}

// The device's rate steps between just under 13 frames per microframe and
// exactly 13, the playback pipe's whole packet: no packet may take an extra
// frame carried over from the fractional rate, or the host controller refuses
// the transfer and the playback ring empties.
TEST_F(StreamingTest, FeedbackSteppingOntoAWholeRateKeepsEveryPlaybackTransfer)
{
    machine_.PlugIn();
    machine_.AdvanceMs(20);
    const sim::SinkReport before = machine_.Device().PlaybackReport();
    for (int step = 0; step < 20; ++step) {
        machine_.Device().SetFeedbackOverride(step % 2 == 0 ? 0x000CFFF0 : 0x000D0000);
        machine_.AdvanceMs(3 + step % 5);
    }
    machine_.Device().SetFeedbackOverride(std::nullopt);
    machine_.AdvanceMs(20);
    EXPECT_EQ(Engine().transfersFailed[ULONG(nodral::RingRole::Playback)], 0);
    EXPECT_EQ(Ring(nodral::RingRole::Playback)->outstanding, LONG(Engine().latency));
    EXPECT_NE(Engine().playbackAlive, 0);
    const sim::SinkReport after = machine_.Device().PlaybackReport();
    EXPECT_EQ(after.malformedPackets, 0u);
    EXPECT_GT(after.framesReceived - before.framesReceived, 100u * 96u);
}

struct HostileFeedback {
    const char* name;
    uint32_t value;
};

void PrintTo(const HostileFeedback& c, std::ostream* os) { *os << c.name; }

class HostileFeedbackValues : public StreamingTest, public ::testing::WithParamInterface<HostileFeedback> {};

TEST_P(HostileFeedbackValues, AreNotTaken)
{
    machine_.PlugIn();
    machine_.AdvanceMs(20);
    ASSERT_EQ(Engine().rate.framesPerMicroframe, 12u);
    machine_.Device().SetFeedbackOverride(GetParam().value);
    const sim::SinkReport before = machine_.Device().PlaybackReport();
    machine_.AdvanceMs(200);
    const sim::SinkReport after = machine_.Device().PlaybackReport();
    EXPECT_EQ(Engine().rate.framesPerMicroframe, 12u);  // the last good rate stays
    EXPECT_GT(Engine().rate.refused, 0u);
    EXPECT_NEAR(double(after.framesReceived - before.framesReceived), 0.2 * 96000, 200);
    EXPECT_EQ(after.malformedPackets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Values, HostileFeedbackValues,
                         ::testing::Values(HostileFeedback{"AllOnes", 0xFFFFFFFF},
                                           HostileFeedback{"PastThePacketSize", 0x000E0000},
                                           HostileFeedback{"FarBelowNominal", 0x00090000},
                                           HostileFeedback{"Zero", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A transfer the controller keeps past the four-second stop wait: the ring is
// parked, not freed under it, and released once the transfer comes back.
TEST_F(StreamingTest, ATransferOutlivingTheStopWaitIsReleasedWhenItComesBack)
{
    machine_.PlugIn();
    machine_.AdvanceMs(5);
    machine_.Device().Faults().DelayCompletions(sim::kCaptureEndpoint, 1, 6 * km::kTicksPerSecond);
    machine_.Device().Faults().IgnoreCancels(sim::kCaptureEndpoint, 1);
    machine_.AdvanceMs(20);
    // Switching the interface to zero bandwidth would abort the pipe; keep it on.
    machine_.Device().Faults().FailSelectInterface(1, sim::kCaptureInterface);
    const km::Ticks before = machine_.Kernel().Now();
    AsDriver(machine_, [&] { nodral::StopStreaming(&Engine()); });
    EXPECT_GE(machine_.Kernel().Now() - before, 4 * km::kTicksPerSecond);  // the bounded wait ran out
    ASSERT_NE(Engine().parkedRings, nullptr);
    EXPECT_EQ(Engine().parkedRings->outstanding, 1);
    machine_.AdvanceMs(3000);
    EXPECT_EQ(Engine().parkedRings->outstanding, 0);
    AsDriver(machine_, [&] { nodral::StartStreaming(&Engine()); });
    EXPECT_EQ(Engine().parkedRings, nullptr);
    machine_.AdvanceMs(20);
    EXPECT_EQ(Ring(nodral::RingRole::Capture)->outstanding, 10);
}

}  // namespace

namespace {

// A transfer parked past the stop wait still belongs to the host controller:
// the ring started after it must not hand its buffer to the controller again,
// or a late capture lands in a buffer being unpacked and a late playback
// packet is read from a buffer being filled.
struct ParkedEndpoint {
    const char* name;
    uint8_t endpoint;
    uint8_t interfaceNumber;
    nodral::RingRole role;
};

void PrintTo(const ParkedEndpoint& c, std::ostream* os) { *os << c.name; }

class ParkedTransfers : public StreamingTest, public ::testing::WithParamInterface<ParkedEndpoint> {};

bool Overlap(const nodral::IsoTransfer* a, const nodral::IsoTransfer* b)
{
    return a->buffer < b->buffer + b->bufferBytes && b->buffer < a->buffer + a->bufferBytes;
}

TEST_P(ParkedTransfers, KeepTheirBuffersFromTheRingThatReplacesThem)
{
    const ParkedEndpoint& c = GetParam();
    machine_.PlugIn();
    machine_.AdvanceMs(5);
    machine_.Device().Faults().DelayCompletions(c.endpoint, 2, 6 * km::kTicksPerSecond);
    machine_.Device().Faults().IgnoreCancels(c.endpoint, 2);
    machine_.AdvanceMs(20);
    machine_.Device().Faults().FailSelectInterface(1, c.interfaceNumber);  // keeps the pipe from being aborted
    AsDriver(machine_, [&] { nodral::StopStreaming(&Engine()); });
    ASSERT_NE(Engine().parkedRings, nullptr);
    ASSERT_EQ(Engine().parkedRings->outstanding, 2);

    AsDriver(machine_, [&] { nodral::StartStreaming(&Engine()); });
    machine_.AdvanceMs(20);
    const nodral::IsoRing* parked = Engine().parkedRings;
    ASSERT_NE(parked, nullptr);
    const nodral::IsoRing* running = Ring(c.role);
    ASSERT_NE(running, nullptr);
    int parkedInFlight = 0;
    for (ULONG p = 0; p < parked->transferCount; ++p) {
        const nodral::IsoTransfer* old = parked->transfers[p];
        if (old == nullptr || !old->inFlight) continue;
        ++parkedInFlight;
        for (ULONG r = 0; r < running->transferCount; ++r) {
            EXPECT_FALSE(Overlap(old, running->transfers[r])) << "parked transfer " << p << ", running transfer " << r;
        }
    }
    EXPECT_EQ(parkedInFlight, 2);
    EXPECT_EQ(running->outstanding, LONG(running->transferCount));

    // Once the parked transfers are back, the running rings still count as
    // alive, and a restart frees the parked ring and the buffers the new ring
    // took in their place.
    machine_.AdvanceMs(3000);
    EXPECT_EQ(Engine().parkedRings->outstanding, 0);
    EXPECT_NE(Engine().playbackAlive, 0);
    EXPECT_NE(Engine().captureAlive, 0);
    AsDriver(machine_, [&] { nodral::StartStreaming(&Engine()); });
    EXPECT_EQ(Engine().parkedRings, nullptr);
    machine_.AdvanceMs(20);
    EXPECT_EQ(Ring(c.role)->outstanding, LONG(Ring(c.role)->transferCount));
}

INSTANTIATE_TEST_SUITE_P(
    Rings, ParkedTransfers,
    ::testing::Values(ParkedEndpoint{"Capture", sim::kCaptureEndpoint, sim::kCaptureInterface, nodral::RingRole::Capture},
                      ParkedEndpoint{"Playback", sim::kPlaybackEndpoint, sim::kPlaybackInterface,
                                     nodral::RingRole::Playback},
                      ParkedEndpoint{"Feedback", sim::kFeedbackEndpoint, sim::kPlaybackInterface,
                                     nodral::RingRole::Feedback}),
    [](const auto& info) { return std::string(info.param.name); });

// A ring that lost its transfers comes back by itself: the watchdog looks
// every 100 ms and restarts streaming, whatever killed the ring.
TEST_F(StreamingTest, TheWatchdogRestartsRingsThatLostTheirTransfers)
{
    struct Case {
        const char* name;
        std::function<void(sim::Uac2Device&)> kill;
    };
    sim::IsoFault everyPacket;  // three failures in a row and a transfer leaves its ring
    const Case cases[] = {
        {"playback endpoint stalls", [](sim::Uac2Device& device) { device.HaltEndpoint(sim::kPlaybackEndpoint); }},
        {"capture transfers fail", [&](sim::Uac2Device& device) {
             device.Faults().FailIsoTransfers(sim::kCaptureEndpoint, 30, everyPacket);
         }},
        {"capture transfers never come back",
         [](sim::Uac2Device& device) { device.Faults().LoseTransfers(sim::kCaptureEndpoint, 10); }},
    };
    machine_.PlugIn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine_.AdvanceMs(20);
        const LONG64 restarts = Engine().selfRestarts;
        c.kill(machine_.Device());
        machine_.AdvanceMs(450);
        EXPECT_GT(Engine().selfRestarts, restarts);
        ASSERT_NE(Ring(nodral::RingRole::Capture), nullptr);
        EXPECT_EQ(Ring(nodral::RingRole::Capture)->outstanding, 10);
        ASSERT_NE(Ring(nodral::RingRole::Playback), nullptr);
        EXPECT_EQ(Engine().playbackAlive, 1);
        const uint64_t frames = machine_.Device().PlaybackReport().framesReceived;
        machine_.AdvanceMs(20);
        EXPECT_GT(machine_.Device().PlaybackReport().framesReceived, frames + 1500);
    }

    // A stop that was asked for stays a stop.
    AsDriver(machine_, [&] { nodral::StopStreaming(&Engine()); });
    const LONG64 restarts = Engine().selfRestarts;
    machine_.AdvanceMs(500);
    EXPECT_EQ(Engine().selfRestarts, restarts);
    EXPECT_EQ(Ring(nodral::RingRole::Playback), nullptr);
}

// A client switching on while another streams over dead rings restarts them
// at once: before, it stopped them and left the device silent.
TEST_F(StreamingTest, SwitchingOnOverDeadRingsRestartsThemWhileAnotherClientStreams)
{
    machine_.PlugIn();
    EndpointClient client(machine_);
    client.FeedPlayback(4096);
    client.Start();
    machine_.AdvanceMs(20);
    machine_.Device().HaltEndpoint(sim::kPlaybackEndpoint);
    machine_.AdvanceMs(15);
    ASSERT_EQ(Engine().playbackAlive, 0);
    AsDriver(machine_, [&] {
        nodral::SetStreamEnabled(&Engine(), nodral::kClientAsio, nodral::kDirectionCapture, 0, true);
    });
    ASSERT_NE(Ring(nodral::RingRole::Playback), nullptr);
    EXPECT_EQ(Engine().playbackAlive, 1);
    EXPECT_EQ(Ring(nodral::RingRole::Capture)->outstanding, 10);
    client.Stop();
}

}  // namespace
