// User mode in another OS process: a device host (`nodral host`, started as
// a process of its own) and this test's processes as its clients.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/asio_device.h"
#include "common/device_access.h"
#include "platform/um/model.h"
#include "platform/um/socket_link.h"
#include "shared/control_codes.h"
#include "shared/guids.h"

extern char** environ;

namespace {

pid_t Spawn(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

class HostSystemTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        path = "/tmp/nodral-test-" + std::to_string(getpid()) + ".sock";
        setenv("NODRAL_MACHINE", path.c_str(), 1);
        host = Spawn({NODRAL_TOOL, "host"});
        ASSERT_GT(host, 0);
        // The host is ready once it accepts a connection.
        for (int attempt = 0; attempt < 500 && !link; ++attempt) {
            link = um::SocketLink::Connect(path);
            if (!link) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(link) << "no device host at " << path;
        um::AttachLink(link.get());
    }
    void TearDown() override
    {
        um::AttachLink(nullptr);
        link.reset();
        if (host > 0) {
            kill(host, SIGTERM);
            int status = 0;
            ASSERT_EQ(waitpid(host, &status, 0), host);
            // Clean: the device removed in order, no verifier failure.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        unlink((path + ".registry").c_str());
    }

    std::string path;
    pid_t host = -1;
    std::unique_ptr<um::SocketLink> link;
};

TEST_F(HostSystemTest, ClientsInOtherProcessesReachTheDriverAndAKilledOneIsCleanedUp)
{
    um::Process& settings = um::CreateProcess("settings");
    um::Process& asio = um::CreateProcess("asio host");
    {
        um::ProcessScope scope(settings);
        nodral::ControlDeviceSet* set = nodral::CreateControlDeviceSet();
        ASSERT_EQ(nodral::OpenControlDevices(*set, nodral::kControlInterfaceGuid), 1);
        nodral::SelectDevice(*set, 0);
        EXPECT_TRUE(nodral::RequestSetBufferSize(*set, 512, 0));
        // The settings block travels by its address in this process.
        nodral::SettingsBlock block{};
        ASSERT_TRUE(nodral::RequestReadSettings(*set, &block));
        EXPECT_EQ(block.bufferSize, 512u);
        EXPECT_NE(block.sampleRate, 0u);
        nodral::FreeControlDeviceSet(set);
    }
    {
        um::ProcessScope scope(asio);
        ASSERT_EQ(nodral::asio_device::Open(), 1);
        EXPECT_EQ(nodral::asio_device::BufferSize(), 512u);
        // Kernel pages are not shared across processes yet: the status block stays unmapped.
        EXPECT_EQ(nodral::asio_device::Status(), nullptr);
        HANDLE port = CreateIoCompletionPort(nodral::asio_device::DeviceHandle(0), nullptr, 5, 1);
        ASSERT_NE(port, nullptr);
        nodral::PendingControlRequest parked{};
        EXPECT_EQ(nodral::asio_device::PostNotification(parked), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_TRUE(CancelIo(nodral::asio_device::DeviceHandle(0)));
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(overlapped, &parked.overlapped);
        CloseHandle(port);
        nodral::asio_device::Close();
    }

    // A client killed while it holds a handle and a parked request.
    pid_t watcher = Spawn({NODRAL_TOOL, "ctl", "--host", "watch"});
    ASSERT_GT(watcher, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(watcher, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(watcher, &status, 0), watcher);

    {
        um::ProcessScope scope(settings);
        nodral::ControlDeviceSet* set = nodral::CreateControlDeviceSet();
        ASSERT_EQ(nodral::OpenControlDevices(*set, nodral::kControlInterfaceGuid), 1);
        nodral::SelectDevice(*set, 0);
        EXPECT_EQ(nodral::RequestBufferSize(*set), 512u);
        nodral::FreeControlDeviceSet(set);
        EXPECT_EQ(um::HandleCount(settings), 0u);
    }
    um::EndProcess(asio);
    um::EndProcess(settings);
}

TEST_F(HostSystemTest, WithoutAHostThereIsNoDevice)
{
    um::AttachLink(nullptr);
    EXPECT_EQ(um::SocketLink::Connect(path + ".none"), nullptr);
    um::Process& alone = um::CreateProcess("alone");
    {
        um::ProcessScope scope(alone);
        EXPECT_EQ(nodral::asio_device::Open(), -1);
    }
    um::EndProcess(alone);
}

}  // namespace
