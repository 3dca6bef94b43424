// The settings pipe, with messages written by another modelled program as
// the settings program writes them: one 20-byte message per connection.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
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

    // A program of its own that connects and never writes; it lives until the test ends.
    HANDLE ConnectSilently(um::Process*& silent, const um::UserIdentity& user = {um::kInteractiveUserSid})
    {
        silent = &um::CreateProcess("silent");
        um::SetProcessUser(*silent, user);
        um::ProcessScope scope(*silent);
        return OpenSettingsPipe();
    }
};

// Fails a test that hangs instead of letting it block the run.
class Watchdog {
  public:
    explicit Watchdog(const char* what)
        : thread_([this, what] {
              for (int i = 0; i < 60000 && !done_.load(); ++i) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              if (!done_.load()) {
                  fprintf(stderr, "hung: %s\n", what);
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        done_.store(true);
        thread_.join();
    }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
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

// A client that connects and never writes is dropped after the read
// time-out, and the next client's change reaches the host.
TEST_F(SettingsPipeTest, ASilentClientDoesNotHoldUpTheNext)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    TestHost host(driver);
    ASSERT_EQ(host.CreateBuffers(256), ASE_OK);
    um::Process* silent = nullptr;
    HANDLE idle = ConnectSilently(silent);
    ASSERT_NE(idle, INVALID_HANDLE_VALUE);

    // The time-out runs on the machine's clock: move it until the instance is free again.
    um::Process& panel = um::CreateProcess("panel");
    HANDLE next = INVALID_HANDLE_VALUE;
    {
        um::ProcessScope scope(panel);
        for (int i = 0; i < 400 && next == INVALID_HANDLE_VALUE; ++i) {
            machine.AdvanceMs(50);
            next = OpenSettingsPipe(5);
        }
        ASSERT_NE(next, INVALID_HANDLE_VALUE) << "the silent client still holds the pipe";
        const auto message = PipeMessage("lc128");
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(next, message.data(), DWORD(message.size()), &written, nullptr));
        CloseHandle(next);
    }
    ASSERT_TRUE(WaitForMessages(host, kAsioResetRequest, 1));
    EXPECT_EQ(host.CountMessages(kAsioBufferSizeChange), 1u);
    AsOtherProgram("check", [] { EXPECT_EQ(nodral::panel_device::GetBufferSizeOnFreshHandle(), 128u); });
    {
        // The silent client was let go.
        um::ProcessScope scope(*silent);
        const auto message = PipeMessage("lc512");
        DWORD written = 0;
        EXPECT_FALSE(WriteFile(idle, message.data(), DWORD(message.size()), &written, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_NOT_CONNECTED));
    }
    driver->disposeBuffers();
    driver->Release();
    um::EndProcess(panel);
    um::EndProcess(*silent);
}

// The last Release ends the server whatever a client does: with one
// connected and silent, it returns with the pipe gone and the client cut off.
TEST_F(SettingsPipeTest, ReleaseEndsTheServerWithASilentClientConnected)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    um::Process* silent = nullptr;
    HANDLE idle = ConnectSilently(silent);
    ASSERT_NE(idle, INVALID_HANDLE_VALUE);
    {
        Watchdog watchdog("Release with a silent client connected");
        EXPECT_EQ(driver->Release(), 0u);
    }
    // Gone at once, not later: the server thread had closed it before Release returned.
    AsOtherProgram("panel", [] {
        EXPECT_EQ(CreateFileA(kSettingsPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    });
    {
        um::ProcessScope scope(*silent);
        const auto message = PipeMessage("lc512");
        DWORD written = 0;
        EXPECT_FALSE(WriteFile(idle, message.data(), DWORD(message.size()), &written, nullptr));
    }
    EXPECT_EQ(Module().canUnloadNow(), S_OK);
    um::EndProcess(*silent);

    // A new object serves again.
    driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    AsOtherProgram("panel", [] {
        HANDLE pipe = OpenSettingsPipe();
        EXPECT_NE(pipe, INVALID_HANDLE_VALUE);
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    });
    driver->Release();
}

// A program that took the pipe's name first would receive the settings: the
// driver does not serve then, says so, and goes on working.
TEST_F(SettingsPipeTest, ASquattedNameIsNotServed)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    um::Process& squatter = um::CreateProcess("squatter");
    HANDLE taken = INVALID_HANDLE_VALUE;
    {
        um::ProcessScope scope(squatter);
        taken = CreateNamedPipeA(kSettingsPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 20, 20, 0,
                                 nullptr);
    }
    ASSERT_NE(taken, INVALID_HANDLE_VALUE);
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    TestHost host(driver);
    ASSERT_EQ(host.CreateBuffers(256), ASE_OK);
    auto refused = [&] {
        for (const auto& line : um::DebugOutput(*process)) {
            if (line.find("settings pipe not served") != std::string::npos) return true;
        }
        return false;
    };
    for (int i = 0; i < 10000 && !refused(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(refused());

    // The settings program reaches the squatter, and the host hears nothing.
    Send(PipeMessage("lc128"));
    {
        um::ProcessScope scope(squatter);
        char message[20] = {};
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(taken, message, sizeof message, &read, nullptr));
        EXPECT_STREQ(message, "lc128");
        CloseHandle(taken);
    }
    EXPECT_TRUE(host.Messages().empty());
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_NO_FATAL_FAILURE(Run(50));
    EXPECT_GT(host.switches.load(), 0u);
    driver->stop();
    driver->disposeBuffers();
    driver->Release();
    um::EndProcess(squatter);
}

// Only the interactive user (and SYSTEM, administrators) may change the settings.
TEST_F(SettingsPipeTest, ClientsOfOtherUsersAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(PlugIn());
    IASIO* driver = Module().Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    TestHost host(driver);
    ASSERT_EQ(host.CreateBuffers(256), ASE_OK);
    ASSERT_NO_FATAL_FAILURE(Flush(host));  // the server listens
    const struct {
        um::UserIdentity user;
        bool admitted;
    } rows[] = {
        {{"S-1-5-21-3623811015-3361044348-30300820-1002", false}, false},  // another user, logged on remotely
        {{"S-1-5-21-3623811015-3361044348-30300820-1002", false, true}, true},  // ... who is an administrator
        {{um::kSystemSid, false}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user.sid);
        um::Process& other = um::CreateProcess("other user");
        um::SetProcessUser(other, row.user);
        {
            um::ProcessScope scope(other);
            // A refusal is at once; an admitted client may find the instance busy for a moment.
            HANDLE pipe = OpenSettingsPipe(row.admitted ? 2000 : 1);
            EXPECT_EQ(pipe != INVALID_HANDLE_VALUE, row.admitted);
            if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
            else EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        }
        um::EndProcess(other);
    }
    host.ClearMessages();
    ASSERT_NO_FATAL_FAILURE(Flush(host));
    EXPECT_EQ(host.CountMessages(kAsioBufferSizeChange), 0u);
    driver->disposeBuffers();
    driver->Release();
}

}  // namespace
}  // namespace asio_test
