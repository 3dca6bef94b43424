// The settings pipe, with messages written by another modelled program as
// the settings program writes them: one 20-byte message per connection.
#include <chrono>
#include <cstring>
#include <thread>

#include "common/panel_device.h"
#include "tests/asio/test_host.h"

namespace asio_test {
namespace {

class SettingsPipeTest : public AsioTest {
  protected:
    // Writes one message from the "panel" program.
    void Send(const std::vector<uint8_t>& bytes)
    {
        AsOtherProgram("panel", [&] { EXPECT_TRUE(SendPipeMessage(bytes)); });
    }

    // Waits (bounded) until the host has seen `count` messages of `selector`.
    bool WaitForMessages(TestHost& host, AsioLong selector, size_t count)
    {
        for (int i = 0; i < 10000 && host.CountMessages(selector) < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return host.CountMessages(selector) >= count;
    }

    // "sr" 96000 is always answered: once it is, every message before it has been handled.
    void Flush(TestHost& host)
    {
        const size_t resets = host.CountMessages(kAsioResetRequest);
        Send(PipeMessage("sr96000"));
        ASSERT_TRUE(WaitForMessages(host, kAsioResetRequest, resets + 1));
    }
};

TEST_F(SettingsPipeTest, NewBufferSizeStopsTheStreamSetsTheDeviceAndTheHostResetsToIt)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    TestHost host(driver);
    ASSERT_EQ(host.CreateBuffers(64), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_NO_FATAL_FAILURE(Run(100));
    EXPECT_EQ(machine.Device().PlaybackReport().sampleErrors, 0u);

    Send(PipeMessage("lc256"));
    ASSERT_TRUE(WaitForMessages(host, kAsioResetRequest, 1));
    auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].selector, kAsioBufferSizeChange);
    EXPECT_EQ(messages[1].selector, kAsioResetRequest);
    AsOtherProgram("panel", [] { EXPECT_EQ(nodral::panel_device::GetBufferSizeOnFreshHandle(), 256u); });
    // Streaming stopped: no switch while the host has not reset yet.
    const uint64_t switches = host.switches.load();
    ASSERT_NO_FATAL_FAILURE(Run(20));
    EXPECT_EQ(host.switches.load(), switches);

    AsioLong minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(host.Driver()->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    ASSERT_EQ(preferred, 256);
    ASSERT_NO_FATAL_FAILURE(ResetHost(host, preferred));
    host.ClearMessages();
    const uint64_t captured = host.capturedFrames.load();
    const sim::SinkReport before = machine.Device().PlaybackReport();
    ASSERT_NO_FATAL_FAILURE(Run(500));
    EXPECT_GE(host.capturedFrames.load() - captured, 400u * 96);
    EXPECT_EQ(host.captureErrors.load(), 0u);
    const sim::SinkReport sink = machine.Device().PlaybackReport();
    // The silence after the stop was compared with the old stream: only what came after the reset counts.
    EXPECT_EQ(sink.sampleErrors - before.sampleErrors, 0u) << "first error at frame " << sink.firstErrorFrame;
    EXPECT_GE(sink.comparedFrames - before.comparedFrames, 400u * 96);
    EXPECT_TRUE(host.Messages().empty());
    host.Driver()->stop();
    host.Driver()->disposeBuffers();
    host.Driver()->Release();
}

TEST_F(SettingsPipeTest, MessagesOutsideTheProtocolChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    TestHost host(driver);
    ASSERT_EQ(host.CreateBuffers(256), ASE_OK);
    for (const auto& bytes : {PipeMessage("lc48"), PipeMessage("lc16"), PipeMessage("lc2048"), PipeMessage("lc-256"), PipeMessage("lc"),
                              PipeMessage("lc256", 19), PipeMessage("sr48000"), PipeMessage("xx256"), PipeMessage("LC256")}) {
        Send(bytes);
    }
    ASSERT_NO_FATAL_FAILURE(Flush(host));
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 1u);  // the flush's own reset request
    EXPECT_EQ(messages[0].selector, kAsioResetRequest);
    {
        std::lock_guard lock(host.mutex);
        ASSERT_EQ(host.rateChanges.size(), 1u);
        EXPECT_EQ(host.rateChanges[0], 96000.0);
    }
    AsOtherProgram("panel", [] { EXPECT_EQ(nodral::panel_device::GetBufferSizeOnFreshHandle(), 256u); });
    driver->disposeBuffers();
    driver->Release();
}

TEST_F(SettingsPipeTest, BeforeCreateBuffersTheSizeIsSetButTheHostIsNotTold)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    Send(PipeMessage("lc512 trailing"));
    // The size is set from the pipe thread: wait for the device to carry it.
    uint32_t size = 0;
    for (int i = 0; i < 10000 && size != 512; ++i) {
        AsOtherProgram("panel", [&] { size = nodral::panel_device::GetBufferSizeOnFreshHandle(); });
        if (size != 512) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(size, 512u);
    driver->Release();
}

TEST_F(SettingsPipeTest, EndStopsTheServerAndTheLastObjectTakesThePipeWithIt)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    AsOtherProgram("panel", [] {
        HANDLE pipe = OpenSettingsPipe();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        CloseHandle(pipe);
    });
    driver->Release();
    // The server ended with the last driver object: nobody listens any more.
    AsOtherProgram("panel", [] { EXPECT_EQ(OpenSettingsPipe(1), INVALID_HANDLE_VALUE); });

    driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);  // a new object starts it again
    Send(PipeMessage("END"));
    AsOtherProgram("panel", [] {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        // Once the thread has ended the name is gone for good in this process.
        for (int i = 0; i < 10000; ++i) {
            pipe = CreateFileA(kSettingsPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) break;
            if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(pipe, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    });
    driver->Release();
    driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    AsOtherProgram("panel", [] { EXPECT_EQ(OpenSettingsPipe(20), INVALID_HANDLE_VALUE); });
    driver->Release();
}

}  // namespace
}  // namespace asio_test
