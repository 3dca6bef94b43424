// Streaming end to end in virtual time: the device's counter ramp reaches the
// host's input halves bit for bit, the host's ramp reaches the device's sink
// bit for bit, the halves and positions of the first switches, a second host
// refused while the first streams, the buffer-size mismatch at a wake, and no
// callback once disposeBuffers has returned.
#include "common/panel_device.h"
#include "tests/asio/test_host.h"

namespace asio_test {
namespace {

struct StreamCase {
    AsioLong bufferSize;
    bool timeInfo;
};

class StreamingTest : public AsioTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamingTest, RampsPassBitExactBothWays)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr uint64_t kMilliseconds = 1'000;  // the sanitizers look at the threads, not the minutes
#else
    constexpr uint64_t kMilliseconds = 10'000;
#endif
    const AsioLong size = GetParam().bufferSize;
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    TestHost host(driver, GetParam().timeInfo);
    ASSERT_EQ(host.CreateBuffers(size), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    const sim::SinkReport atStart = machine.Device().PlaybackReport();
    ASSERT_NO_FATAL_FAILURE(Run(kMilliseconds));

    // The first switches take half 0, then 1; the position is the buffer's
    // first sample, and its time steps by one buffer at 96 kHz to within
    // the counter's 100 ns (the driver's stamps, not a millisecond clock).
    ASSERT_GE(host.halves.size(), 4u);
    EXPECT_EQ(host.halves[0], 0);
    EXPECT_EQ(host.halves[1], 1);
    EXPECT_EQ(host.halves[2], 0);
    const auto bufferNs = static_cast<int64_t>(double(size) * 1e9 / 96000.0 + 0.5);
    for (size_t k = 0; k < host.positions.size(); ++k) {
        EXPECT_EQ(host.positions[k], uint32_t(k * size)) << k;
        EXPECT_NE(host.stamps[k], 0u) << k;
        if (k > 0) EXPECT_NEAR(int64_t(host.stamps[k] - host.stamps[k - 1]), bufferNs, 100) << k;
    }
    EXPECT_EQ(host.timeInfoSwitches.load() != 0, GetParam().timeInfo);
    EXPECT_EQ(host.timeInfoDisagreements.load(), 0u);

    const uint64_t frames = kMilliseconds * 96;
    EXPECT_GE(host.switches.load() * size, frames - 4 * 96 - 2 * size);
    EXPECT_EQ(host.captureErrors.load(), 0u);
    EXPECT_GE(host.capturedFrames.load(), frames - 40 * 96 - 2 * size);
    const sim::SinkReport sink = machine.Device().PlaybackReport();
    EXPECT_EQ(sink.sampleErrors, 0u) << "first error at frame " << sink.firstErrorFrame;
    EXPECT_GE(sink.comparedFrames, frames - 40 * 96 - 4 * size);
    EXPECT_EQ(sink.underrunEvents, atStart.underrunEvents);
    EXPECT_TRUE(host.Messages().empty());

    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    const uint64_t switches = host.switches.load();
    machine.AdvanceMs(50);
    EXPECT_EQ(host.switches.load(), switches);  // nothing reaches the host after disposeBuffers
    EXPECT_EQ(driver->Release(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, StreamingTest,
                         ::testing::Values(StreamCase{32, false}, StreamCase{64, true}, StreamCase{128, false},
                                           StreamCase{256, false}, StreamCase{512, true}, StreamCase{1024, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.bufferSize) + (info.param.timeInfo ? "TimeInfo" : "");
                         });

using StreamingEdgeTest = AsioTest;

TEST_F(StreamingEdgeTest, SecondHostIsRefusedWhileTheFirstStreams)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    TestHost host(driver);
    ASSERT_EQ(host.CreateBuffers(256), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_NO_FATAL_FAILURE(Run(20));
    const std::string copy = SecondModuleCopy();
    AsOtherProgram("second host", [&] {
        DriverModule second(copy);
        IASIO* other = second.Create();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->init(nullptr), ASIOFalse);
        char text[kAsioErrorMessageBytes] = {};
        other->getErrorMessage(text);
        EXPECT_STREQ(text, "NodralOpen ASIO failed: Could not open HW driver:  Asio is running!?\n");
        other->Release();
    });
    std::filesystem::remove(copy);
    const uint64_t before = host.switches.load();
    ASSERT_NO_FATAL_FAILURE(Run(20));
    EXPECT_GT(host.switches.load(), before);  // the first goes on
    EXPECT_EQ(host.captureErrors.load(), 0u);
    driver->stop();
    driver->disposeBuffers();
    driver->Release();
}

// The device's buffer size changed under a running stream: every wake asks
// the host for a new size and a reset, and the 52nd stops the stream.
TEST_F(StreamingEdgeTest, BufferSizeMismatchAsksForResetsAndStopsAtTheFiftySecondWake)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    TestHost host(driver);
    ASSERT_EQ(host.CreateBuffers(256), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_NO_FATAL_FAILURE(Run(10));
    AsOtherProgram("panel", [] { EXPECT_TRUE(nodral::panel_device::SetBufferSizeOnFreshHandle(128)); });
    ASSERT_NO_FATAL_FAILURE(Run(200));
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 2u * 52);
    for (size_t i = 0; i < messages.size(); i += 2) {
        EXPECT_EQ(messages[i].selector, kAsioBufferSizeChange);
        EXPECT_EQ(messages[i].value, 128);
        EXPECT_EQ(messages[i + 1].selector, kAsioResetRequest);
    }
    driver->disposeBuffers();
    driver->Release();
}

// A host that releases the driver mid-stream, without stop or disposeBuffers:
// the destructor ends the buffer-switch thread and the device is free again.
TEST_F(StreamingEdgeTest, ReleaseWhileStreamingEndsTheThreadAndFreesTheDevice)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    TestHost host(driver);
    ASSERT_EQ(host.CreateBuffers(64), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_NO_FATAL_FAILURE(Run(50));
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(Module().canUnloadNow(), S_OK);
    const uint64_t switches = host.switches.load();
    machine.AdvanceMs(50);
    EXPECT_EQ(host.switches.load(), switches);
    IASIO* next = Module().Create();
    EXPECT_EQ(next->init(nullptr), ASIOTrue);  // not "Asio is running"
    next->Release();
}

}  // namespace
}  // namespace asio_test
