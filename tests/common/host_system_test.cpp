// User mode in another OS process: a device host (`nodral host`, started as
// a process of its own) and this test's processes as its clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

// Starts a program; its output goes to `output` when named.
pid_t Spawn(const std::vector<std::string>& words, const std::string& output = "")
{
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return started ? pid : -1;
}

std::string ReadFile(const std::string& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for a child; its exit code, or -1 when it did not end in time.
int WaitExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Polls `condition` for up to a minute (hosts boot slowly under the sanitizers).
template <typename Condition>
bool Eventually(Condition condition)
{
    for (int attempt = 0; attempt < 6000; ++attempt) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class HostSystemTest : public ::testing::Test {
  protected:
    virtual std::vector<std::string> HostOptions() const { return {}; }

    void SetUp() override
    {
        path = "/tmp/nodral-test-" + std::to_string(getpid()) + ".sock";
        setenv("NODRAL_MACHINE", path.c_str(), 1);
        std::vector<std::string> words{NODRAL_TOOL, "host"};
        for (auto& option : HostOptions()) words.push_back(option);
        host = Spawn(words);
        ASSERT_GT(host, 0);
        // The host is ready once it accepts a connection.
        ASSERT_TRUE(Eventually([&] { return (link = um::SocketLink::Connect(path)) != nullptr; }))
            << "no device host at " << path;
        control = um::HostControl::Connect(path);
        ASSERT_TRUE(control);
        um::AttachLink(link.get());
    }
    void TearDown() override
    {
        um::AttachLink(nullptr);
        link.reset();
        control.reset();
        if (host > 0) {
            kill(host, SIGTERM);
            int status = 0;
            ASSERT_EQ(waitpid(host, &status, 0), host);
            // Clean: the device removed in order, no verifier failure.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        unlink((path + ".registry").c_str());
        for (auto& file : outputs) unlink(file.c_str());
    }

    std::string Output(const std::string& name)
    {
        outputs.push_back(path + "." + name + ".out");
        return outputs.back();
    }
    um::HostControl::PoolUsage DriverPool()
    {
        um::HostControl::PoolUsage usage;
        EXPECT_TRUE(control->Pool(0, "NODRALDRV", &usage));
        return usage;
    }

    std::string path;
    pid_t host = -1;
    std::unique_ptr<um::SocketLink> link;
    std::unique_ptr<um::HostControl> control;
    std::vector<std::string> outputs;
};

bool operator==(const um::HostControl::PoolUsage& a, const um::HostControl::PoolUsage& b)
{
    return a.blocks == b.blocks && a.bytes == b.bytes;
}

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
        // The status block is the driver's own pages, seen at the address it gave this process.
        ASSERT_NE(nodral::asio_device::Status(), nullptr);
        EXPECT_EQ(nodral::asio_device::DriverBufferSize(), 512);
        {
            um::ProcessScope other(settings);
            nodral::ControlDeviceSet* set = nodral::CreateControlDeviceSet();
            ASSERT_EQ(nodral::OpenControlDevices(*set, nodral::kControlInterfaceGuid), 1);
            nodral::SelectDevice(*set, 0);
            EXPECT_TRUE(nodral::RequestSetBufferSize(*set, 256, 0));
            nodral::FreeControlDeviceSet(set);
        }
        EXPECT_EQ(nodral::asio_device::DriverBufferSize(), 256);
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
        EXPECT_EQ(nodral::RequestBufferSize(*set), 256u);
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
    // A mapping window must be whole pages, not empty, not wrapping.
    EXPECT_EQ(exchange(Writer(Type::Hello, 2).Text("raw").U64(0x10001000).U64(100).Data()), invalidParameter);
    EXPECT_EQ(exchange(Writer(Type::Hello, 2).Text("raw").U64(0xFFFFFFFFFFFFF000).U64(0x2000).Data()), invalidParameter);
    EXPECT_EQ(exchange(Writer(Type::Hello, 2).Text("raw").U64(0).U64(0).Data()), 0);
    EXPECT_EQ(exchange(Writer(Type::Hello, 3).Text("again").U64(0).U64(0).Data()), invalidParameter);
    // A length past the message, a transfer over the limit, trailing bytes, an unknown type.
    EXPECT_EQ(exchange(Writer(Type::Open, 4).U32(1000).Data()), invalidParameter);
    EXPECT_EQ(exchange(Writer(Type::Control, 5).U64(4).U32(IOCTL_PAV_WDMIO_CONTROL).U32(0x7FFFFFFF).Bytes("", 0).Data()),
              invalidParameter);
    EXPECT_EQ(exchange(Writer(Type::Close, 6).U64(4).U32(0).Data()), invalidParameter);
    EXPECT_EQ(exchange(Writer(Type::Wait, 6).U64(4).I64(int64_t{1} << 40).Data()), invalidParameter);
    EXPECT_EQ(exchange(Writer(static_cast<Type>(77), 7).Data()), invalidParameter);
    // Handles are the connection's own: none is open here.
    EXPECT_EQ(exchange(Writer(Type::Close, 8).U64(4).Data()), static_cast<int32_t>(0xC0000008));
    uint8_t block[136] = {};
    EXPECT_EQ(exchange(Writer(Type::Control, 9).U64(4).U32(IOCTL_PAV_WDMIO_CONTROL).U32(136).Bytes(block, 136).Data()),
              static_cast<int32_t>(0xC0000008));
    // Machine messages with fields out of range, pool figures asked two ways at once,
    // virtual time from a host in real time.
    EXPECT_EQ(exchange(Writer(Type::Machine, 11).U32(0).Data()), invalidParameter);
    EXPECT_EQ(exchange(Writer(Type::Machine, 12).U32(5).Data()), invalidParameter);
    EXPECT_EQ(exchange(Writer(Type::Pool, 13).U32(0x766E644E).Text("NODRALDRV").Data()), invalidParameter);
    EXPECT_EQ(exchange(Writer(Type::Pool, 14).U32(0).Text("NOSUCHDRV").Data()), static_cast<int32_t>(0xC0000034));
    EXPECT_EQ(exchange(Writer(Type::Clock, 15).U32(9).U64(1).Data()), invalidParameter);
    EXPECT_EQ(exchange(Writer(Type::Clock, 16).U32(3).U64(10).Data()), static_cast<int32_t>(0xC00000BB));
    // A Synced the host never asked for is ignored.
    EXPECT_EQ(send(fd, Writer(Type::Synced, 0).U64(99).Data().data(), 16, 0), 16);
    // Half a header is dropped without an answer; the connection then goes on.
    const uint8_t half[3] = {1, 0, 0};
    EXPECT_EQ(send(fd, half, sizeof half, 0), 3);
    EXPECT_EQ(exchange(Writer(Type::Now, 10).Data()), 0);
    close(fd);

    // A peer that goes away in the middle of a request (a wait that never ends)
    // with a device open: its process ends, the host serves on and stops cleanly.
    fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(exchange(Writer(Type::Hello, 1).Text("leaving").U64(0).U64(0).Data()), 0);
    const auto interfaces = link->Interfaces(&nodral::kControlInterfaceGuid);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(exchange(Writer(Type::Open, 2).Text(interfaces[0].path).Data()), 0);
    EXPECT_EQ(exchange(Writer(Type::CreateEvent, 3).U32(1).U32(0).Data()), 0);
    const auto wait = Writer(Type::Wait, 4).U64(8).I64(-1).Data();
    EXPECT_EQ(send(fd, wait.data(), wait.size(), 0), static_cast<ssize_t>(wait.size()));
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

// The host's threads, from its status file.
int HostThreads(pid_t host)
{
    std::ifstream status("/proc/" + std::to_string(host) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

// One client cannot take the host down: waits beyond its share of threads
// are refused, and a client that sends without reading is disconnected
// before its replies pile up without bound. Others are served throughout.
TEST_F(HostSystemTest, AGreedyClientIsRefusedOrDisconnectedAndOthersAreServed)
{
    using um::wire::Type;
    using um::wire::Writer;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    uint64_t value = 0;  // the field after the status
    auto receive = [&]() -> int32_t {
        std::vector<uint8_t> reply(um::wire::kMaxMessage);
        const ssize_t size = recv(fd, reply.data(), reply.size(), 0);
        um::wire::Reader in(reply.data(), size > 0 ? static_cast<size_t>(size) : 0);
        in.U32();
        in.U32();
        const int32_t status = in.I32();
        value = in.U64();
        return status;
    };
    auto send = [&](const std::vector<uint8_t>& message) {
        return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    };
    ASSERT_TRUE(send(Writer(Type::Hello, 1).Text("greedy").U64(0).U64(0).Data()));
    ASSERT_EQ(receive(), 0);
    ASSERT_TRUE(send(Writer(Type::CreateEvent, 2).U32(1).U32(0).Data()));
    ASSERT_EQ(receive(), 0);
    const uint64_t event = value;
    const int before = HostThreads(host);
    constexpr int kWaits = 400;
    for (int i = 0; i < kWaits; ++i) ASSERT_TRUE(send(Writer(Type::Wait, 100 + i).U64(event).I64(-1).Data()));
    // Only refusals come back while the accepted waits go on waiting.
    int refused = 0;
    while (refused < kWaits - 256) {
        const int32_t status = receive();
        ASSERT_EQ(status, static_cast<int32_t>(0xC000009A));
        ++refused;
    }
    EXPECT_LE(HostThreads(host), before + 256 + 8);
    EXPECT_EQ(link->Interfaces(&nodral::kControlInterfaceGuid).size(), 1u);
    close(fd);

    // Requests sent without ever reading a reply: the host ends the connection.
    fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(send(Writer(Type::Hello, 1).Text("deaf").U64(0).U64(0).Data()));
    bool disconnected = false;
    const std::vector<uint8_t> now = Writer(Type::Now, 2).Data();
    for (int i = 0; i < 1'000'000 && !disconnected; ++i) disconnected = !send(now);
    EXPECT_TRUE(disconnected);
    close(fd);
    EXPECT_EQ(link->Interfaces(&nodral::kControlInterfaceGuid).size(), 1u);
}

TEST_F(HostSystemTest, MachineControlPlugsUnplugsSleepsAndReadsThePool)
{
    const auto driver = DriverPool();
    EXPECT_GT(driver.blocks, 0u);
    um::HostControl::PoolUsage total;
    ASSERT_TRUE(control->Pool(0, "", &total));
    EXPECT_GE(total.bytes, driver.bytes);
    um::HostControl::PoolUsage tagged;
    EXPECT_TRUE(control->Pool(0x766E644E, "", &tagged));  // any tag answers, held or not
    EXPECT_EQ(control->Run(5), static_cast<um::Status>(0xC00000BB));  // the clock is real time

    auto present = [&] { return link->Interfaces(&nodral::kControlInterfaceGuid).size(); };
    EXPECT_EQ(control->Unplug(), 0);
    EXPECT_TRUE(Eventually([&] { return present() == 0; }));
    EXPECT_EQ(control->PlugIn(), 0);
    EXPECT_TRUE(Eventually([&] { return present() == 1; }));
    EXPECT_EQ(control->Sleep(), 0);
    EXPECT_EQ(control->Resume(), 0);

    um::Process& settings = um::CreateProcess("settings");
    {
        um::ProcessScope scope(settings);
        nodral::ControlDeviceSet* set = nodral::CreateControlDeviceSet();
        ASSERT_EQ(nodral::OpenControlDevices(*set, nodral::kControlInterfaceGuid), 1);
        nodral::SelectDevice(*set, 0);
        EXPECT_NE(nodral::RequestBufferSize(*set), 0u);
        nodral::FreeControlDeviceSet(set);
    }
    um::EndProcess(settings);
}

// Two client programs: one streams through its rings while the other reads
// settings; the streamer killed mid-stream leaves the host serving the other,
// with the driver's pool back where it was before the streamer came.
TEST_F(HostSystemTest, AStreamingClientKilledMidStreamIsCleanedUpWhileAnotherIsServed)
{
    const auto before = DriverPool();
    const std::string streamOutput = Output("stream");
    pid_t streamer = Spawn({HOST_CLIENT, "stream", "0"}, streamOutput);
    ASSERT_GT(streamer, 0);
    ASSERT_TRUE(Eventually([&] { return ReadFile(streamOutput).find("streaming") != std::string::npos; }))
        << "the streaming client never streamed";
    EXPECT_NE(DriverPool().blocks, before.blocks);

    const std::string settingsOutput = Output("settings");
    pid_t reader = Spawn({HOST_CLIENT, "settings", "50"}, settingsOutput);
    ASSERT_GT(reader, 0);
    EXPECT_EQ(WaitExit(reader), 0) << ReadFile(settingsOutput);

    kill(streamer, SIGKILL);
    EXPECT_EQ(WaitExit(streamer), 128);
    EXPECT_TRUE(Eventually([&] { return DriverPool() == before; }))
        << DriverPool().blocks << " blocks, " << before.blocks << " before the streamer";

    reader = Spawn({HOST_CLIENT, "settings", "5"}, settingsOutput);
    EXPECT_EQ(WaitExit(reader), 0) << ReadFile(settingsOutput);
    EXPECT_NE(ReadFile(settingsOutput).find("buffer "), std::string::npos);
}

// A host in virtual time, standing still until a client runs it.
class VirtualHostSystemTest : public HostSystemTest {
  protected:
    std::vector<std::string> HostOptions() const override { return {"--virtual", "--paused"}; }

    // Runs the streaming client for `milliseconds` of the machine's time; its figures.
    std::string StreamFor(uint64_t milliseconds)
    {
        const std::string output = Output("stream");
        pid_t streamer = Spawn({HOST_CLIENT, "stream", std::to_string(milliseconds)}, output);
        EXPECT_GT(streamer, 0);
        // Set up while the clock stands still (its requests move it as far as they need), so
        // that the stream starts at the same point of the device's time every run.
        EXPECT_TRUE(Eventually([&] { return ReadFile(output).find("started") != std::string::npos; }));
        int status = -1;
        for (int step = 0; step < 1000 && status < 0; ++step) {
            EXPECT_EQ(control->Run(50), 0);
            status = WaitExit(streamer, std::chrono::seconds(0));
        }
        if (status < 0) kill(streamer, SIGKILL);
        EXPECT_EQ(status, 0) << ReadFile(output);
        const std::string figures = ReadFile(output);
        return figures.substr(figures.find("wakes"));
    }
};

TEST_F(VirtualHostSystemTest, TimeMovesOnlyWhenRunAndClientsReadTheHostsClock)
{
    const uint64_t start = control->NowMilliseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(control->NowMilliseconds(), start);
    ASSERT_EQ(control->Run(250), 0);
    EXPECT_EQ(control->NowMilliseconds(), start + 250);
    um::Process& process = um::CreateProcess("clock reader");
    {
        um::ProcessScope scope(process);
        timeBeginPeriod(1);  // the machine's milliseconds, not the timer's default steps
        EXPECT_EQ(timeGetTime(), static_cast<DWORD>(start + 250));
        timeEndPeriod(1);
        // A synchronous request that needs the device's time still finishes while the clock stands still.
        nodral::ControlDeviceSet* set = nodral::CreateControlDeviceSet();
        ASSERT_EQ(nodral::OpenControlDevices(*set, nodral::kControlInterfaceGuid), 1);
        nodral::SelectDevice(*set, 0);
        EXPECT_TRUE(nodral::RequestSetBufferSize(*set, 256, 0));
        EXPECT_EQ(nodral::RequestBufferSize(*set), 256u);
        nodral::FreeControlDeviceSet(set);
    }
    um::EndProcess(process);
    EXPECT_EQ(control->Pause(), 0);
    EXPECT_EQ(control->RunFree(), 0);
    EXPECT_TRUE(Eventually([&] { return control->NowMilliseconds() > start + 1000; }));
}

// Streaming across processes in virtual time is exact and repeats itself.
TEST_F(VirtualHostSystemTest, StreamingThroughRingsIsBitExactAndDeterministic)
{
    const std::string first = StreamFor(2000);
    EXPECT_NE(first.find(" errors 0 short 0"), std::string::npos) << first;
    EXPECT_EQ(StreamFor(2000), first);
}

// A client whose thread never comes back from handling a packet holds the
// clock up only until the idle time-out; then time goes on without it.
class StuckClientTest : public HostSystemTest {
  protected:
    std::vector<std::string> HostOptions() const override { return {"--virtual", "--paused", "--idle-timeout", "300"}; }
};

TEST_F(StuckClientTest, IsReportedAndTimeGoesOnWithoutIt)
{
    um::Process& stuck = um::CreateProcess("stuck");
    HANDLE port;
    {
        um::ProcessScope scope(stuck);
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 1, nullptr));
    }
    std::atomic<bool> release{false};
    std::atomic<bool> took{false};
    std::thread handler([&] {
        um::ProcessScope scope(stuck);
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        took = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE) != FALSE;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 0);  // back at the port: handled
    });
    ASSERT_TRUE(Eventually([&] { return took.load(); }));
    const uint64_t start = control->NowMilliseconds();
    EXPECT_EQ(control->Run(20), 0);  // returns although the client never gets idle
    EXPECT_EQ(control->NowMilliseconds(), start + 20);
    release = true;
    handler.join();
    EXPECT_EQ(control->Run(20), 0);
    EXPECT_EQ(control->NowMilliseconds(), start + 40);
    {
        um::ProcessScope scope(stuck);
        CloseHandle(port);
    }
    um::EndProcess(stuck);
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

// A second host with the name of a running one is refused and leaves the
// running host's socket alone; the host that made it removes it on exit, with
// its pipe folder.
TEST_F(HostSystemTest, ASecondHostWithTheSameNameIsRefusedAndTheFirstCleansUp)
{
    int output = -1;
    const pid_t second = host_test::Spawn({NODRAL_TOOL, "host"}, &output);
    ASSERT_GT(second, 0);
    int status = 0;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    close(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(um::SocketLink::Connect(path), nullptr) << "the first host is unreachable";

    const std::string pipes = path + ".pipes";
    mkdir(pipes.c_str(), 0700);
    std::ofstream(pipes + "/left-behind") << "x";
    um::AttachLink(nullptr);
    link.reset();
    kill(host, SIGTERM);
    ASSERT_EQ(waitpid(host, &status, 0), host);
    host = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket is left";
    EXPECT_NE(access(pipes.c_str(), F_OK), 0) << "the pipe folder is left";
}

}  // namespace
