// User mode in another OS process: a device host (`nodral host`, started as
// a process of its own) and this test's processes as its clients.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/asio_device.h"
#include "common/device_access.h"
#include "platform/um/host_protocol.h"
#include "platform/um/model.h"
#include "platform/um/socket_link.h"
#include "shared/control_codes.h"
#include "shared/guids.h"
#include "tests/common/host_fixture.h"

namespace {

using host_test::Spawn;
using HostSystemTest = host_test::HostFixture;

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

// A raw connection: each malformed or unfounded request gets an error status
// (or is dropped when not even its header can be read) and the host serves on.
TEST_F(HostSystemTest, MalformedMessagesGetErrorsAndChangeNothing)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto exchange = [&](const std::vector<uint8_t>& message) -> int32_t {
        EXPECT_EQ(send(fd, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
        std::vector<uint8_t> reply(um::wire::kMaxMessage);
        ssize_t size = recv(fd, reply.data(), reply.size(), 0);
        um::wire::Reader in(reply.data(), size > 0 ? static_cast<size_t>(size) : 0);
        EXPECT_EQ(in.U32(), static_cast<uint32_t>(um::wire::Type::Reply));
        in.U32();
        return in.I32();
    };
    using um::wire::Type;
    using um::wire::Writer;
    const int32_t invalidParameter = static_cast<int32_t>(0xC000000D);
    // Before Hello nothing is served.
    EXPECT_EQ(exchange(Writer(Type::Open, 1).Text("\\\\?\\x").Data()), static_cast<int32_t>(0xC0000184));
    EXPECT_EQ(exchange(Writer(Type::Hello, 2).Text("raw").Data()), 0);
    EXPECT_EQ(exchange(Writer(Type::Hello, 3).Text("again").Data()), invalidParameter);
    // A length past the message, a transfer over the limit, trailing bytes, an unknown type.
    EXPECT_EQ(exchange(Writer(Type::Open, 4).U32(1000).Data()), invalidParameter);
    EXPECT_EQ(exchange(Writer(Type::Control, 5).U64(4).U32(IOCTL_PAV_WDMIO_CONTROL).U32(0x7FFFFFFF).Bytes("", 0).Data()),
              invalidParameter);
    EXPECT_EQ(exchange(Writer(Type::Close, 6).U64(4).U32(0).Data()), invalidParameter);
    EXPECT_EQ(exchange(Writer(static_cast<Type>(77), 7).Data()), invalidParameter);
    // Handles are the connection's own: none is open here.
    EXPECT_EQ(exchange(Writer(Type::Close, 8).U64(4).Data()), static_cast<int32_t>(0xC0000008));
    uint8_t block[136] = {};
    EXPECT_EQ(exchange(Writer(Type::Control, 9).U64(4).U32(IOCTL_PAV_WDMIO_CONTROL).U32(136).Bytes(block, 136).Data()),
              static_cast<int32_t>(0xC0000008));
    // Half a header is dropped without an answer; the connection then goes on.
    const uint8_t half[3] = {1, 0, 0};
    EXPECT_EQ(send(fd, half, sizeof half, 0), 3);
    EXPECT_EQ(exchange(Writer(Type::Now, 10).Data()), 0);
    close(fd);

    um::Process& settings = um::CreateProcess("settings");
    {
        um::ProcessScope scope(settings);
        nodral::ControlDeviceSet* set = nodral::CreateControlDeviceSet();
        EXPECT_EQ(nodral::OpenControlDevices(*set, nodral::kControlInterfaceGuid), 1);
        nodral::FreeControlDeviceSet(set);
    }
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
