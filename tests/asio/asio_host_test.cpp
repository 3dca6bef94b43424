// The ASIO host program's host, run on an in-process machine in virtual time:
// it finds the driver through the registry entries the installation writes,
// records the device's ramp and plays a WAV file bit-exact, answers a device
// removal and a buffer-size change with the whole tear-down and set-up, and
// measures the round trip of an impulse through the device's loopback. The
// same host runs in its own process against the device host in
// tests/asio/asio_host_e2e_test.cpp.
#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <vector>

#include "common/panel_device.h"
#include "platform/km/model.h"
#include "sim/package_install.h"
#include "tests/asio/ramp_recording.h"
#include "tests/asio/test_host.h"
#include "tools/asio_host.h"

namespace asio_test {
namespace {

using asio_host::Host;
using asio_host::Mode;
using ::testing::HasSubstr;

std::string TempWav(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".wav")).string();
}

class AsioHostTest : public AsioTest {
  protected:
    static asio_host::Options Options(Mode mode, AsioLong size, double seconds, const std::string& record = "")
    {
        asio_host::Options options;
        options.mode = mode;
        options.recordFile = record;
        options.bufferSize = size;
        options.seconds = seconds;
        options.timeoutSeconds = 3600;  // virtual time: the test moves the clock
        return options;
    }

    // Until the host has processed its time (or `limitMs` of machine time):
    // the machine 1 ms at a time, the host's own thread polled after each.
    void Stream(Host& host, uint64_t limitMs)
    {
        for (uint64_t ms = 0; ms < limitMs && !host.Done(); ++ms) {
            ASSERT_NO_FATAL_FAILURE(Run(1));
            host.Poll();
        }
    }

    void StreamFor(Host& host, uint64_t milliseconds)
    {
        for (uint64_t ms = 0; ms < milliseconds; ++ms) {
            ASSERT_NO_FATAL_FAILURE(Run(1));
            host.Poll();
        }
    }

    // Polls the host, the machine's clock going on, until `condition` holds
    // (bounded). What the host waits for here runs in real time (its retries
    // of init, the driver's pipe thread), and while the device is away the
    // driver's port may hold the failed requests' packets until the host's
    // reset disposes of it: the clock does not wait for the port.
    void PollUntil(Host& host, const std::function<bool()>& condition)
    {
        for (int i = 0; i < 20000 && !condition(); ++i) {
            machine.AdvanceMs(1);
            host.Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kSeconds = 0.5;
#else
constexpr double kSeconds = 3;
#endif

TEST_F(AsioHostTest, FindsTheDriverThroughTheInstallationsRegistryEntries)
{
    asio_host::DriverEntry entry;
    std::string error;
    ASSERT_TRUE(asio_host::FindDriver("Nodral", &entry, &error)) << error;
    EXPECT_EQ(entry.classId, "{E574AA69-9173-4FFF-A848-0D07B53F00B6}");
    EXPECT_EQ(entry.modulePath, NODRAL_ASIO_MODULE);
    EXPECT_EQ(entry.description, "Nodral");
    GUID classId{};
    ASSERT_TRUE(asio_host::ParseGuid(entry.classId, &classId));
    EXPECT_TRUE(IsEqualGUID(classId, nodral::kAsioClassId));

    EXPECT_FALSE(asio_host::FindDriver("Other", &entry, &error));
    EXPECT_THAT(error, HasSubstr("HKLM\\SOFTWARE\\ASIO\\Other"));
    // A list entry whose class has no server registered.
    machine.Kernel().Registry().SetValue("HKLM\\SOFTWARE\\ASIO\\Orphan", u"CLSID", REG_SZ,
                                         {'{', 0, '1', 0, '}', 0, 0, 0});
    EXPECT_FALSE(asio_host::FindDriver("Orphan", &entry, &error));
    EXPECT_THAT(error, HasSubstr("no in-process server"));
}

TEST(AsioHostGuid, ParsesOnlyTheRegistryForm)
{
    struct Case {
        const char* text;
        bool valid;
    };
    for (const Case& c : {Case{"{E574AA69-9173-4FFF-A848-0D07B53F00B6}", true},
                          Case{"{e574aa69-9173-4fff-a848-0d07b53f00b6}", true},
                          Case{"E574AA69-9173-4FFF-A848-0D07B53F00B6", false},
                          Case{"{E574AA69-9173-4FFF-A848-0D07B53F00B6", false},
                          Case{"{E574AA69-9173-4FFF-A848-0D07B53F00B6}x", false},
                          Case{"{E574AA69-9173-4FFF-A8480-D07B53F00B6}", false}, Case{"", false}}) {
        GUID guid{};
        EXPECT_EQ(asio_host::ParseGuid(c.text, &guid), c.valid) << c.text;
        if (c.valid) {
            EXPECT_TRUE(IsEqualGUID(guid, nodral::kAsioClassId)) << c.text;
        }
    }
}

TEST(AsioHostInstallation, AddRegLinesAsTheSetupApiReadsThem)
{
    const std::string inf =
        "[Strings]\nName = \"Drv\"\nId=\"{1}\"\n"
        "[Good]\n"
        "HKLM,\"SOFTWARE\\ASIO\\%Name%\",CLSID,,\"%Id%\" ; a comment\n"
        "HKCR,\"CLSID\\%Id%\\InprocServer32\",,,\"%11%\\Drv.dll\"\n"
        "HKCU,Software\\Drv,Count,0x00010001,7\n"
        "[BadRoot]\nHKU,\"x\",,,\"y\"\n"
        "[BadNumber]\nHKLM,\"x\",n,0x00010001,seven\n";
    km::Registry registry;
    std::string error;
    ASSERT_TRUE(sim::ApplyInfAddReg(registry, inf, "good", {{"%11%\\DRV.DLL", "/model/drv.so"}}, &error)) << error;
    km::RegistryValue value;
    ASSERT_TRUE(registry.GetValue("HKLM\\SOFTWARE\\ASIO\\Drv", u"CLSID", &value));
    EXPECT_EQ(value.type, REG_SZ);
    EXPECT_EQ(value.data, (std::vector<uint8_t>{'{', 0, '1', 0, '}', 0, 0, 0}));
    ASSERT_TRUE(registry.GetValue("HKLM\\SOFTWARE\\Classes\\CLSID\\{1}\\InprocServer32", u"", &value));
    EXPECT_EQ(value.data.size(), (std::strlen("/model/drv.so") + 1) * 2);
    ASSERT_TRUE(registry.GetValue("HKCU\\Software\\Drv", u"Count", &value));
    EXPECT_EQ(value.type, REG_DWORD);
    EXPECT_EQ(value.data, (std::vector<uint8_t>{7, 0, 0, 0}));

    for (const char* section : {"BadRoot", "BadNumber", "Missing"}) {
        km::Registry untouched;
        error.clear();
        EXPECT_FALSE(sim::ApplyInfAddReg(untouched, inf, section, {}, &error)) << section;
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(untouched.KeyExists("HKLM\\x"));
    }
}

TEST_F(AsioHostTest, WithoutTheDeviceInitFailsWithTheDriversText)
{
    Host host(Options(Mode::Tone, 256, 1));
    ASSERT_TRUE(host.Load()) << host.report().error;
    EXPECT_FALSE(host.Open());
    EXPECT_THAT(host.report().initError, HasSubstr("Open ASIO failed: Could not open HW driver: no hardware!?"));
    EXPECT_THAT(host.report().error, HasSubstr("init failed: "));
}

class AsioHostSizeTest : public AsioHostTest, public ::testing::WithParamInterface<AsioLong> {};

TEST_P(AsioHostSizeTest, RecordsTheDevicesRampBitExact)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    const std::string wav = TempWav("asio-host-record");
    {
        Host host(Options(Mode::Silence, GetParam(), kSeconds, wav));
        ASSERT_TRUE(host.Load() && host.Open() && host.Start()) << host.report().error;
        ASSERT_NO_FATAL_FAILURE(Stream(host, uint64_t(kSeconds * 1000) + 500));
        host.Finish();
        const auto& report = host.report();
        EXPECT_TRUE(report.ok) << report.error;
        EXPECT_EQ(report.bufferSizes, std::vector<AsioLong>{GetParam()});
        EXPECT_EQ(report.recordedFrames, uint64_t(kSeconds * 96000));
        EXPECT_EQ(report.lateSwitches, 0u);  // virtual time: every switch on time
        EXPECT_EQ(report.resets, 0u);
        EXPECT_TRUE(report.timeInfo);
        EXPECT_EQ(report.inputLatency, GetParam() + 24);  // the buffer and the device's input delay
    }
    const RampRecording recording = CheckRamp(wav);
    EXPECT_EQ(recording.breaks, 0u);
    EXPECT_GE(recording.cleanTail, uint64_t(kSeconds * 96000) - 96 * 40);
    std::filesystem::remove(wav);
}

TEST_P(AsioHostSizeTest, PlaysAWavFileToTheDeviceBitExact)
{
    const std::string wav = TempWav("asio-host-play");
    const uint64_t frames = uint64_t(kSeconds * 96000);
    ASSERT_TRUE(WriteRampWav(wav, frames));
    std::string error;
    std::shared_ptr<const sim::AudioSource> expected = sim::WavSource::FromFile(wav, false, &error);
    machine.Device().SetPlaybackExpected(expected);
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    {
        asio_host::Options options = Options(Mode::Play, GetParam(), -1);  // the file's length
        options.playFile = wav;
        options.timeInfo = false;  // plain bufferSwitch
        Host host(options);
        ASSERT_TRUE(host.Load() && host.Open() && host.Start()) << host.report().error;
        ASSERT_NO_FATAL_FAILURE(Stream(host, uint64_t(kSeconds * 1000) + 500));
        ASSERT_NO_FATAL_FAILURE(Run(100));  // the last buffers reach the device
        host.Finish();
        EXPECT_TRUE(host.report().ok) << host.report().error;
        EXPECT_FALSE(host.report().timeInfo);
    }
    const sim::SinkReport sink = machine.Device().PlaybackReport();
    EXPECT_EQ(sink.sampleErrors, 0u) << "first error at frame " << sink.firstErrorFrame;
    EXPECT_GE(sink.comparedFrames, frames);
    std::filesystem::remove(wav);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, AsioHostSizeTest, ::testing::Values(32, 1024));

TEST_F(AsioHostTest, RemovalEndsInAResetAndTheReInitStreamsBitExactAfterTheDeviceIsBack)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    const std::string wav = TempWav("asio-host-removal");
    {
        Host host(Options(Mode::Silence, 256, 2, wav));
        ASSERT_TRUE(host.Load() && host.Open() && host.Start()) << host.report().error;
        ASSERT_NO_FATAL_FAILURE(StreamFor(host, 300));
        machine.Unplug();
        // The removal window tells the host; init finds no device until it is back.
        PollUntil(host, [&] { return host.report().reopenAttempts >= 2; });
        EXPECT_EQ(host.report().resets, 1u);
        EXPECT_GE(host.report().reopenAttempts, 2u);
        ASSERT_NO_FATAL_FAILURE(PlugIn());
        PollUntil(host, [&] { return host.report().bufferSizes.size() >= 2; });
        ASSERT_EQ(host.report().bufferSizes.size(), 2u);
        ASSERT_NO_FATAL_FAILURE(Stream(host, 5000));
        host.Finish();
        const auto& report = host.report();
        EXPECT_TRUE(report.ok) << report.error;
        EXPECT_EQ(report.resets, 1u);
        EXPECT_EQ(report.bufferSizes, (std::vector<AsioLong>{256, 256}));
    }
    const RampRecording recording = CheckRamp(wav);
    EXPECT_EQ(recording.breaks, 1u);
    EXPECT_GE(recording.cleanTail, 96000u / 2);
    std::filesystem::remove(wav);
}

TEST_F(AsioHostTest, NewBufferSizeFromTheSettingsProgramResetsTheHostToIt)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    const std::string wav = TempWav("asio-host-lc");
    {
        Host host(Options(Mode::Silence, 64, 2, wav));
        ASSERT_TRUE(host.Load() && host.Open() && host.Start()) << host.report().error;
        ASSERT_NO_FATAL_FAILURE(StreamFor(host, 200));
        AsOtherProgram("panel", [] {
            ASSERT_TRUE(nodral::panel_device::SetBufferSizeOnFreshHandle(256));
            ASSERT_TRUE(SendPipeMessage(PipeMessage("lc256")));
        });
        PollUntil(host, [&] { return host.report().bufferSizes.size() >= 2; });
        ASSERT_NO_FATAL_FAILURE(Stream(host, 5000));
        host.Finish();
        const auto& report = host.report();
        EXPECT_TRUE(report.ok) << report.error;
        // The size change may reach the host twice (the pipe's message and
        // the mismatch a wake sees): each ends in a set-up at the new size.
        ASSERT_GE(report.bufferSizes.size(), 2u);
        EXPECT_EQ(report.bufferSizes.front(), 64);
        for (size_t i = 1; i < report.bufferSizes.size(); ++i) EXPECT_EQ(report.bufferSizes[i], 256);
        EXPECT_GE(report.bufferSizeChanges, 1u);
        EXPECT_EQ(report.inputLatency, 256 + 24);
    }
    const RampRecording recording = CheckRamp(wav);
    EXPECT_GE(recording.breaks, 1u);  // each set-up leaves one
    EXPECT_LE(recording.breaks, 2u);
    EXPECT_GE(recording.cleanTail, 96000u);
    std::filesystem::remove(wav);
}

// The round trip of an impulse from the outputs back to the inputs (the
// device's capture carries its playback) against what getLatencies reports:
// equal to the sample on every start, at every buffer size and latency
// setting, after the settings program moved the buffer size, and after an
// unplug and plug.
class AsioLatencyTest : public AsioHostTest {
  protected:
    // One start at `size`, measured for a second: the round trip when every
    // impulse took the same one and it is the reported one, else -1.
    int64_t RoundTrip(AsioLong size)
    {
        Host host(Options(Mode::Latency, size, 1));
        EXPECT_TRUE(host.Load() && host.Open() && host.Start()) << host.report().error;
        Stream(host, 2000);
        host.Finish();
        machine.AdvanceMs(30);
        const auto& report = host.report();
        EXPECT_TRUE(report.ok) << report.error;
        EXPECT_GE(report.impulsesReturned, 3u);
        EXPECT_EQ(report.roundTripMin, report.roundTripMax) << "buffer " << size;
        EXPECT_EQ(report.roundTripMin, report.inputLatency + report.outputLatency) << "buffer " << size;
        return report.roundTripMin == report.roundTripMax &&
                       report.roundTripMin == report.inputLatency + report.outputLatency
                   ? report.roundTripMin
                   : -1;
    }
    // The same round trip on each of `starts` starts.
    int64_t SameOnEveryStart(AsioLong size, int starts)
    {
        const int64_t first = RoundTrip(size);
        for (int start = 1; start < starts; ++start) EXPECT_EQ(RoundTrip(size), first) << "buffer " << size;
        return first;
    }
    // The settings program's USB buffer column: the transfers in flight.
    void SetTransfersInFlight(uint32_t transfers)
    {
        AsOtherProgram("panel", [&] {
            nodral::ControlDeviceSet* set = nodral::CreateControlDeviceSet();
            ASSERT_NE(set, nullptr);
            EXPECT_GT(nodral::EnsureOpen(*set), 0);
            nodral::SelectDevice(*set, 0);
            nodral::SettingsBlock block{};
            EXPECT_TRUE(nodral::RequestReadSettings(*set, &block));
            block.latency = transfers;
            nodral::RequestWriteSettings(*set, block);
            nodral::FreeControlDeviceSet(set);
        });
        machine.AdvanceMs(30);
    }
};

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kStarts = 2;
const std::vector<AsioLong> kLatencySizes = {32, 256, 1024};
#else
constexpr int kStarts = 4;
const std::vector<AsioLong> kLatencySizes = {32, 64, 128, 256, 512, 1024};
#endif

TEST_F(AsioLatencyTest, TheRoundTripIsTheReportedOneOnEveryStart)
{
    machine.Device().SetCaptureLoopback(true);
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    struct Case {
        uint32_t transfers;
        std::vector<AsioLong> sizes;
    };
    const Case cases[] = {{4, kLatencySizes}, {2, {32, 1024}}, {7, {64, 256}}};
    int64_t atDefault = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE("transfers in flight " + std::to_string(c.transfers));
        SetTransfersInFlight(c.transfers);
        for (AsioLong size : c.sizes) {
            const int64_t trip = SameOnEveryStart(size, kStarts);
            if (c.transfers == 4 && size == 256) atDefault = trip;
        }
    }
    ASSERT_GT(atDefault, 0);
    SetTransfersInFlight(4);
    AsOtherProgram("panel", [] { EXPECT_TRUE(nodral::panel_device::SetBufferSizeOnFreshHandle(1024)); });
    EXPECT_EQ(SameOnEveryStart(256, 2), atDefault) << "after the settings program set 1024";
    machine.Unplug();
    machine.AdvanceMs(30);
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    EXPECT_EQ(SameOnEveryStart(256, 2), atDefault) << "after an unplug and plug";
    auto& power = machine.Kernel().Power();
    ASSERT_TRUE(power.SetSystemState(PowerSystemSleeping3));
    ASSERT_TRUE(power.SetSystemState(PowerSystemWorking));
    machine.AdvanceMs(30);
    EXPECT_EQ(SameOnEveryStart(256, 2), atDefault) << "after a sleep and resume";
    // The settings program's rate button: the endpoint is told, the rate set again.
    AsOtherProgram("panel", [] {
        nodral::panel_device::Set() = nodral::CreateControlDeviceSet();
        ASSERT_GT(nodral::EnsureOpen(*nodral::panel_device::Set()), 0);
        EXPECT_TRUE(nodral::panel_device::SetSampleRate(96000.0));
        nodral::panel_device::ShutDown();
    });
    machine.AdvanceMs(30);
    EXPECT_EQ(SameOnEveryStart(256, 2), atDefault) << "after a sample-rate notification";
}

}  // namespace
}  // namespace asio_test
