// Device removal: a surprise removal mid-stream ends in a reset request, the
// removed device's set is dropped, and after the device comes back the
// host's re-init streams bit-exact again. Without host callbacks a removal
// only closes the device.
#include "tests/asio/test_host.h"

namespace asio_test {
namespace {

class RemovalTest : public AsioTest {
  protected:
    // The removal window runs on a thread of the driver's own, and closing
    // the removed device's last handle finishes its removal in the kernel,
    // which waits on the machine's clock: the clock runs on here while
    // another thread of the host asks (with a watchdog, not a time limit on
    // the driver) until the driver has let the device go, which the
    // ensure-open step then reports.
    bool DeviceLetGo(IASIO* driver)
    {
        std::atomic<bool> gone{false};
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::thread asker([&] {
            um::ProcessScope asking(*process);
            AsioLong inputs = 0, outputs = 0;
            while (std::chrono::steady_clock::now() < limit) {
                if (driver->getChannels(&inputs, &outputs) == ASE_NotPresent) {
                    gone.store(true);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        while (!gone.load() && std::chrono::steady_clock::now() < limit) {
            machine.AdvanceMs(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        asker.join();
        return gone.load();
    }
};

TEST_F(RemovalTest, SurpriseRemovalAsksForAResetAndTheReInitStreamsAgain)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    TestHost host(driver);
    ASSERT_EQ(host.CreateBuffers(256), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_NO_FATAL_FAILURE(Run(200));
    ASSERT_GT(host.capturedFrames.load(), 0u);
    EXPECT_EQ(machine.Device().PlaybackReport().sampleErrors, 0u);

    machine.Unplug();
    machine.AdvanceMs(10);
    // The removed device's set is gone: no device answers until one is plugged in.
    ASSERT_TRUE(DeviceLetGo(driver));
    // One reset request, whether the window or the buffer-switch thread noticed first.
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].selector, kAsioResetRequest);

    ASSERT_NO_FATAL_FAILURE(PlugIn());
    ASSERT_NO_FATAL_FAILURE(ResetHost(host, 256));
    host.ClearMessages();
    const uint64_t captured = host.capturedFrames.load();
    const sim::SinkReport before = machine.Device().PlaybackReport();
    ASSERT_NO_FATAL_FAILURE(Run(1000));
    EXPECT_GE(host.capturedFrames.load() - captured, 900u * 96);
    EXPECT_EQ(host.captureErrors.load(), 0u);
    const sim::SinkReport sink = machine.Device().PlaybackReport();
    EXPECT_GE(sink.comparedFrames - before.comparedFrames, 900u * 96);
    // Once the old stream ended the device played silence against the old
    // expectation: only what came after the reset counts.
    EXPECT_EQ(sink.sampleErrors - before.sampleErrors, 0u) << "first error at frame " << sink.firstErrorFrame;
    EXPECT_TRUE(host.Messages().empty());
    host.Driver()->stop();
    host.Driver()->disposeBuffers();
    host.Driver()->Release();
}

TEST_F(RemovalTest, RemovalWithoutCallbacksClosesTheDeviceAndTellsNobody)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    TestHost host(driver);  // never creates buffers: no callbacks installed
    machine.Unplug();
    machine.AdvanceMs(10);
    ASSERT_TRUE(DeviceLetGo(driver));
    EXPECT_TRUE(host.Messages().empty());
    // Arrival is left alone; the next call that needs the device finds it.
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    AsioLong inputs = 0, outputs = 0;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 2);
    driver->Release();
}

}  // namespace
}  // namespace asio_test
