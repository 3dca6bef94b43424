// The Win32 model's own promises that the device access layer relies on:
// overlapped requests and completion ports with Windows' failure results,
// handles closed at process exit, a system without the device, registry
// reads, threads and the clock.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "shared/control_codes.h"
#include "shared/guids.h"
#include "platform/um/runtime.h"
#include "tests/common/common_fixture.h"

namespace common_test {
namespace {

using nodral::ControlDeviceSet;
using nodral::PendingControlRequest;

class UserModelTest : public CommonTest {
  protected:
    // One accepted handle of the USB device, associated with a new port.
    void OpenWithPort()
    {
        machine.PlugIn();
        set = nodral::CreateControlDeviceSet();
        ASSERT_EQ(nodral::OpenControlDevices(*set, nodral::kControlInterfaceGuid), 1);
        nodral::SelectDevice(*set, 0);
        port = CreateIoCompletionPort(set->handles[0], nullptr, 77, 1);
        ASSERT_NE(port, nullptr);
    }
    ~UserModelTest() override
    {
        nodral::FreeControlDeviceSet(set);
        if (port != nullptr) CloseHandle(port);
    }
    // Waits for a packet: the result, the error and the OVERLAPPED it carries.
    BOOL Dequeue(DWORD* error, LPOVERLAPPED* overlapped, DWORD milliseconds = 0)
    {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        SetLastError(0);
        BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, overlapped, milliseconds);
        *error = GetLastError();
        if (*overlapped != nullptr) {
            EXPECT_EQ(key, 77u);
        }
        return ok;
    }

    ControlDeviceSet* set = nullptr;
    HANDLE port = nullptr;
};

TEST_F(UserModelTest, ParkedNotificationCompletesThroughThePort)
{
    OpenWithPort();
    PendingControlRequest parked{};
    EXPECT_EQ(nodral::PostNotificationRequest(*set, parked), static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(set->handles[0], &parked.overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    DWORD error = 0;
    LPOVERLAPPED overlapped = nullptr;
    EXPECT_FALSE(Dequeue(&error, &overlapped));
    EXPECT_EQ(error, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(overlapped, nullptr);

    // (2,16) completes the parked one and parks itself.
    PendingControlRequest second{};
    second.request.group = nodral::kGroupAsio;
    second.request.command = nodral::kCompleteAndParkNotification;
    EXPECT_FALSE(DeviceIoControl(set->handles[0], IOCTL_PAV_WDMIO_INVERTED_IO, &second.request,
                                 sizeof second.request, &second.request, sizeof second.request, nullptr,
                                 &second.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(Dequeue(&error, &overlapped));
    EXPECT_EQ(overlapped, &parked.overlapped);
    EXPECT_TRUE(GetOverlappedResult(set->handles[0], &parked.overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, sizeof(nodral::ControlRequest));
    EXPECT_EQ(parked.request.missedNotifications, 1u);

    // A cancelled request: FALSE with its packet, the error of the I/O.
    EXPECT_TRUE(CancelIo(set->handles[0]));
    EXPECT_FALSE(Dequeue(&error, &overlapped));
    EXPECT_EQ(overlapped, &second.overlapped);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(GetOverlappedResult(set->handles[0], &second.overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// CancelIoEx takes back one request by its OVERLAPPED, from any thread, and
// leaves the others on the handle parked.
TEST_F(UserModelTest, CancelIoExWithdrawsOnlyTheNamedRequest)
{
    OpenWithPort();
    PendingControlRequest first{};
    PendingControlRequest second{};
    ASSERT_EQ(nodral::PostNotificationRequest(*set, first), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(nodral::PostNotificationRequest(*set, second), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(second.device, set->handles[0]);

    std::thread([&] {
        um::ProcessScope scope(*process);
        nodral::WithdrawNotificationRequest(second);
    }).join();
    DWORD error = 0;
    LPOVERLAPPED overlapped = nullptr;
    EXPECT_FALSE(Dequeue(&error, &overlapped));
    EXPECT_EQ(overlapped, &second.overlapped);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(Dequeue(&error, &overlapped, 0));
    EXPECT_EQ(error, static_cast<DWORD>(WAIT_TIMEOUT)) << "the other request went too";

    // Nothing outstanding by that name, and a handle that is none.
    EXPECT_FALSE(CancelIoEx(set->handles[0], &second.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_FALSE(CancelIoEx(reinterpret_cast<HANDLE>(uintptr_t{0x7ff0}), &first.overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Without an OVERLAPPED: every request of the process on the handle.
    EXPECT_TRUE(CancelIoEx(set->handles[0], nullptr));
    EXPECT_FALSE(Dequeue(&error, &overlapped));
    EXPECT_EQ(overlapped, &first.overlapped);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_F(UserModelTest, RequestsFinishedAtOnceQueueAPacketOnlyWhenTheySucceed)
{
    OpenWithPort();
    PendingControlRequest record{};
    record.request.group = nodral::kGroupSettings;
    record.request.command = nodral::kSettingsBufferSize;
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(set->handles[0], IOCTL_PAV_WDMIO_CONTROL, &record.request, sizeof record.request,
                                &record.request, sizeof record.request, &bytes, &record.overlapped));
    EXPECT_NE(record.request.bufferSize, 0u);
    DWORD error = 0;
    LPOVERLAPPED overlapped = nullptr;
    EXPECT_TRUE(Dequeue(&error, &overlapped));
    EXPECT_EQ(overlapped, &record.overlapped);

    record.request.group = 9;  // refused by the driver at once
    EXPECT_FALSE(DeviceIoControl(set->handles[0], IOCTL_PAV_WDMIO_CONTROL, &record.request, sizeof record.request,
                                 &record.request, sizeof record.request, &bytes, &record.overlapped));
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(Dequeue(&error, &overlapped));
    EXPECT_EQ(error, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(overlapped, nullptr);

    // A buffer the process does not own is refused before it reaches the driver.
    EXPECT_FALSE(DeviceIoControl(set->handles[0], IOCTL_PAV_WDMIO_CONTROL, nullptr, sizeof record.request, nullptr,
                                 sizeof record.request, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_FALSE(DeviceIoControl(INVALID_HANDLE_VALUE, IOCTL_PAV_WDMIO_CONTROL, &record.request,
                                 sizeof record.request, &record.request, sizeof record.request, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// On a handle opened for overlapped I/O a request without an OVERLAPPED
// returns ERROR_IO_PENDING when the driver pends it, as on Windows; the
// device access layer waits on an event that keeps its packet off the port.
TEST_F(UserModelTest, SynchronousRequestsOnAnOverlappedHandle)
{
    OpenWithPort();
    static nodral::ControlRequest parked{};  // written whenever the driver completes it
    parked.group = nodral::kGroupAsio;
    parked.command = nodral::kParkNotification;
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(set->handles[0], IOCTL_PAV_WDMIO_INVERTED_IO, &parked, sizeof parked, &parked,
                                 sizeof parked, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    EXPECT_NE(nodral::RequestBufferSize(*set), 0u);
    DWORD error = 0;
    LPOVERLAPPED overlapped = nullptr;
    EXPECT_FALSE(Dequeue(&error, &overlapped));  // nothing for the port's thread
    EXPECT_EQ(overlapped, nullptr);
}

TEST_F(UserModelTest, ClosingThePortWakesItsWaiterWithoutAPacket)
{
    OpenWithPort();
    struct Wait {
        HANDLE port;
        BOOL result = TRUE;
        DWORD error = 0;
        LPOVERLAPPED overlapped = reinterpret_cast<LPOVERLAPPED>(1);
    } wait{port};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* w = static_cast<Wait*>(parameter);
            DWORD bytes;
            ULONG_PTR key;
            w->result = GetQueuedCompletionStatus(w->port, &bytes, &key, &w->overlapped, INFINITE);
            w->error = GetLastError();
            return 5;
        },
        &wait, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
    while (um::CompletionPortWaiters(*process, port) == 0) std::this_thread::yield();
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(port));
    port = nullptr;
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 5u);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_FALSE(wait.result);
    EXPECT_EQ(wait.overlapped, nullptr);
    EXPECT_EQ(wait.error, static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
}

TEST_F(UserModelTest, ProcessExitClosesItsHandlesAndCancelsItsRequests)
{
    PlugStub(nodral::kControlInterfaceGuid);
    machine.PlugIn();
    um::Process& other = um::CreateProcess("exiting");
    PendingControlRequest parked{};
    {
        um::ProcessScope otherScope(other);
        ControlDeviceSet* otherSet = nodral::CreateControlDeviceSet();
        ASSERT_EQ(nodral::OpenControlDevices(*otherSet, nodral::kControlInterfaceGuid), 2);
        nodral::SelectDevice(*otherSet, 0);  // the USB device, plugged in (and so opened) last
        parked.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        EXPECT_EQ(nodral::PostNotificationRequest(*otherSet, parked), static_cast<DWORD>(ERROR_IO_PENDING));
        delete otherSet;  // forgotten, as a crashing program forgets it
    }
    EXPECT_EQ(g_interfaceStub.opens, 1);
    EXPECT_EQ(g_interfaceStub.closes, 0);
    um::EndProcess(other);
    EXPECT_EQ(g_interfaceStub.closes, 1);
    EXPECT_EQ(static_cast<uint32_t>(parked.overlapped.Internal), 0xC0000120u);  // STATUS_CANCELLED
}

TEST_F(UserModelTest, WithoutAMachineNothingIsPresent)
{
    machine.PlugIn();
    um::AttachLink(nullptr);
    um::Process& alone = um::CreateProcess("no device host");
    {
        um::ProcessScope aloneScope(alone);
        HDEVINFO info = SetupDiGetClassDevsA(&nodral::kControlInterfaceGuid, nullptr, nullptr,
                                             DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        ASSERT_NE(info, INVALID_HANDLE_VALUE);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(info, nullptr, &nodral::kControlInterfaceGuid, 0, &data));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(info));
        GUID id = nodral::kControlInterfaceGuid;
        ULONG length = 0;
        EXPECT_EQ(CM_Get_Device_Interface_List_Size_ExA(&length, &id, nullptr, 0, nullptr), CR_SUCCESS);
        EXPECT_EQ(length, 1u);
        EXPECT_EQ(nodral::OpenFirstPath(nodral::kControlInterfaceGuid), INVALID_HANDLE_VALUE);
        HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(CloseHandle(event));
        HKEY key;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    }
    um::EndProcess(alone);
    um::AttachLink(&*link);
}

TEST_F(UserModelTest, RegistryValuesReadWithTheirSizes)
{
    const std::string keyPath = "HKCU\\Software\\ZEL\\NODRAL_USB";
    std::u16string path = u"C:\\Nodral\\NodralPan.exe";
    std::vector<uint8_t> data((path.size() + 1) * 2, 0);
    std::memcpy(data.data(), path.data(), path.size() * 2);
    machine.Kernel().Registry().SetValue(keyPath, u"InstallationPath", REG_SZ, data);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\ZEL\\NODRAL_USB", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExA(key, "InstallationPath", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, path.size() + 1);
    char shortBuffer[4];
    DWORD shortSize = sizeof shortBuffer;
    EXPECT_EQ(RegQueryValueExA(key, "InstallationPath", nullptr, nullptr, reinterpret_cast<LPBYTE>(shortBuffer),
                               &shortSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(shortSize, size);
    std::string text(size, '\0');
    ASSERT_EQ(RegQueryValueExA(key, "installationpath", nullptr, nullptr, reinterpret_cast<LPBYTE>(text.data()),
                               &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text.c_str(), "C:\\Nodral\\NodralPan.exe");
    WCHAR wide[64];
    DWORD wideSize = sizeof wide;
    ASSERT_EQ(RegQueryValueExW(key, u"InstallationPath", nullptr, nullptr, reinterpret_cast<LPBYTE>(wide), &wideSize),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wide), path);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Other", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// timeGetTime follows the machine's clock in the system timer's steps:
// 15.625 ms unless the process asked for a finer period, as on Windows,
// where a host that judges time on it without timeBeginPeriod is 15 ms off.
// The time-outs of waits end on the same ticks.
TEST_F(UserModelTest, TheTimerStepsAt64HzUnlessAFinerPeriodIsAsked)
{
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    while (timeGetTime() % 125 != 0) machine.AdvanceMs(1);  // on a default tick: 125 ms is 8 of them
    ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));

    const DWORD start = timeGetTime();
    std::vector<DWORD> seen;
    for (int ms = 0; ms < 63; ++ms) {
        seen.push_back(timeGetTime() - start);
        machine.AdvanceMs(1);
    }
    EXPECT_EQ(seen[15], 0u);
    EXPECT_EQ(seen[16], 15u);  // 15.625 ms, counted in whole milliseconds
    EXPECT_EQ(seen[31], 15u);
    EXPECT_EQ(seen[32], 31u);
    EXPECT_EQ(seen[62], 46u);
    // A 1 ms time-out ends on the next tick; one ending on a tick stays.
    EXPECT_EQ(um::TimerTimeout(*process, 1), 16u);  // at 63 ms: the tick after 64 is 78.125
    machine.AdvanceMs(1);
    EXPECT_EQ(um::TimerTimeout(*process, 61), 61u);  // at 64 ms: 125 is a tick
    EXPECT_EQ(um::TimerTimeout(*process, INFINITE), INFINITE);
    EXPECT_EQ(um::TimerTimeout(*process, 0), 0u);

    struct Case {
        UINT period;
        MMRESULT result;
    };
    for (const Case& c : {Case{0, TIMERR_NOCANDO}, Case{16, TIMERR_NOCANDO}, Case{2, TIMERR_NOERROR},
                          Case{1, TIMERR_NOERROR}}) {
        EXPECT_EQ(timeBeginPeriod(c.period), c.result) << c.period;
    }
    // The finest period asked for holds, until its own end.
    const DWORD fine = timeGetTime();
    machine.AdvanceMs(1);
    EXPECT_EQ(timeGetTime() - fine, 1u);
    EXPECT_EQ(um::TimerTimeout(*process, 1), 1u);
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO));  // each begin ends once
    for (int ms = 0; ms < 2; ++ms) {  // 2 ms steps while only 2 ms is asked for
        machine.AdvanceMs(1);
        EXPECT_EQ(timeGetTime() % 2, 0u);
    }
    EXPECT_EQ(timeEndPeriod(2), static_cast<MMRESULT>(TIMERR_NOERROR));
}

// The last resort: the thread stops where it is, its exit code is set and
// its waiters wake at once.
TEST_F(UserModelTest, TerminateThreadStopsTheThreadAndWakesItsWaiters)
{
    static std::atomic<int> steps{0};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            for (;;) {
                steps.fetch_add(1);
                Sleep(1);
            }
        },
        nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (steps.load() < 3) Sleep(1);
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(TerminateThread(thread, 7));
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    // It runs no further: at most the step it was in finishes.
    const int stopped = steps.load();
    Sleep(100);
    EXPECT_LE(steps.load(), stopped + 1);
    // Ended, it keeps its exit code.
    EXPECT_TRUE(TerminateThread(thread, 9));
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_FALSE(TerminateThread(thread, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A window is its creating thread's: another thread cannot destroy it, and
// its class cannot be unregistered while it lives (its procedure is still
// called), as on Windows.
TEST_F(UserModelTest, OnlyTheOwnerThreadDestroysAWindowAndItsClassOutlivesIt)
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        return DefWindowProcA(window, message, wParam, lParam);
    };
    windowClass.lpszClassName = "OwnedWindow";
    ASSERT_NE(RegisterClassA(&windowClass), 0);
    HWND window = CreateWindowExA(0, "OwnedWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    um::Process& self = *process;
    std::thread other([&] {
        um::ProcessScope scope(self);
        EXPECT_FALSE(DestroyWindow(window));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    });
    other.join();
    EXPECT_FALSE(UnregisterClassA("OwnedWindow", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_TRUE(UnregisterClassA("OwnedWindow", nullptr));
}

// A critical section is one thread's at a time and its owner may enter
// again; FreeLibraryAndExitThread ends a thread without returning to its caller.
TEST_F(UserModelTest, CriticalSectionsAndLeavingAThreadFromWithin)
{
    static CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));  // recursive
    std::atomic<bool> taken{true};
    std::thread other([&] { taken.store(TryEnterCriticalSection(&section) != FALSE); });
    other.join();
    EXPECT_FALSE(taken.load());
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);

    static std::atomic<bool> returned{false};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            HMODULE avrt = LoadLibraryA("avrt.dll");
            FreeLibraryAndExitThread(avrt, 5);
            returned.store(true);  // never reached
            return 0;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 5u);
    EXPECT_FALSE(returned.load());
    CloseHandle(thread);
    DeleteCriticalSection(&section);
}

}  // namespace
}  // namespace common_test

namespace common_test {
namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\NODRAL25Pipe666";

// The settings pipe's exchange between two processes: one 20-byte message per
// connection to a server with a single instance.
TEST_F(CommonTest, PipeConnectsProcessesOneClientAtATime)
{
    EXPECT_EQ(CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    um::Process& host = um::CreateProcess("asio host");
    struct Server {
        um::Process* process;
        HANDLE pipe = INVALID_HANDLE_VALUE;
        char message[20] = {};
        DWORD read = 0;
        BOOL connected = FALSE;
        DWORD connectError = 0;
        BOOL readOk = FALSE;
        DWORD readError = 0;
    } server{&host};
    {
        um::ProcessScope hostScope(host);
        server.pipe = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, 1, 20, 20, 120000, nullptr);
        ASSERT_NE(server.pipe, INVALID_HANDLE_VALUE);
        // One instance only.
        EXPECT_EQ(CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, 1, 20, 20, 120000, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    }
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* s = static_cast<Server*>(parameter);
            um::ProcessScope scope(*s->process);
            s->connected = ConnectNamedPipe(s->pipe, nullptr);
            s->connectError = GetLastError();
            s->readOk = ReadFile(s->pipe, s->message, sizeof s->message, &s->read, nullptr);
            s->readError = GetLastError();
            return 0;
        },
        &server, 0, nullptr);
    ASSERT_NE(thread, nullptr);

    HANDLE client = CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // The instance is taken: a second client is refused.
    EXPECT_EQ(CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    char message[20] = "lc128";
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(client, message, sizeof message, &written, nullptr));
    EXPECT_EQ(written, 20u);
    EXPECT_TRUE(CloseHandle(client));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(thread);
    // The client may come (and even go again) before the server waits for one;
    // what it wrote is read either way.
    EXPECT_TRUE(server.connected || server.connectError == ERROR_PIPE_CONNECTED ||
                server.connectError == ERROR_NO_DATA)
        << server.connectError;
    EXPECT_TRUE(server.readOk);
    EXPECT_EQ(server.read, 20u);
    EXPECT_STREQ(server.message, "lc128");

    {
        um::ProcessScope hostScope(host);
        // The client has gone: what is left to read is nothing.
        DWORD read = 0;
        EXPECT_FALSE(ReadFile(server.pipe, server.message, sizeof server.message, &read, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    }
    // Ending the server's process closes its instance and the name goes with it.
    um::EndProcess(host);
    EXPECT_EQ(CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A zero-byte write succeeds. A read that finds it first returns TRUE with
// nothing, as Windows tells a reader of a pipe that the other end wrote zero
// bytes; a byte-mode read that finds bytes behind it reads those.
TEST_F(CommonTest, AZeroByteWriteReachesAPipesReaderAsAnEmptyRead)
{
    HANDLE server = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, 1, 20, 20, 120000, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));

    char buffer[20] = {};
    DWORD count = 1;
    EXPECT_TRUE(WriteFile(client, "abc", 0, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(WriteFile(client, "abc", 3, &count, nullptr));
    EXPECT_TRUE(ReadFile(server, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(buffer, "abc");

    EXPECT_TRUE(WriteFile(client, "abc", 0, &count, nullptr));
    count = 1;
    EXPECT_TRUE(ReadFile(server, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u);
    CloseHandle(client);
    CloseHandle(server);
}

}  // namespace
}  // namespace common_test

namespace common_test {
namespace {

using ModuleTest = CommonTest;

TEST_F(ModuleTest, DllMainSeesEachProcessAttachAndDetachOnce)
{
    // Keeps the library mapped after the modelled processes free it, so that
    // its counters can still be read.
    void* keep = dlopen(NODRAL_TEST_MODULE, RTLD_NOW);
    ASSERT_NE(keep, nullptr);
    HMODULE module = LoadLibraryA(NODRAL_TEST_MODULE);
    ASSERT_NE(module, nullptr) << GetLastError();
    auto* calls = reinterpret_cast<int*>(GetProcAddress(module, "g_moduleCalls"));
    ASSERT_NE(calls, nullptr);
    auto* instance = reinterpret_cast<HINSTANCE*>(GetProcAddress(module, "g_moduleInstance"));
    // Through the generic function pointer type, as Windows code casts FARPROC.
    auto answer = reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(module, "ModuleAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(*instance, module);
    EXPECT_EQ(GetProcAddress(module, "Missing"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(calls[DLL_PROCESS_ATTACH], 1);

    // A second load and a lookup by address do not attach again; the last free detaches.
    EXPECT_EQ(LoadLibraryA(NODRAL_TEST_MODULE), module);
    HMODULE found = nullptr;
    EXPECT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(answer), &found));
    EXPECT_EQ(found, module);
    EXPECT_EQ(calls[DLL_PROCESS_ATTACH], 1);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(calls[DLL_PROCESS_DETACH], 0);

    // Another process attaches on its own; its end detaches it.
    um::Process& other = um::CreateProcess("other host");
    {
        um::ProcessScope otherScope(other);
        EXPECT_EQ(LoadLibraryA(NODRAL_TEST_MODULE), module);
    }
    EXPECT_EQ(calls[DLL_PROCESS_ATTACH], 2);
    um::EndProcess(other);
    EXPECT_EQ(calls[DLL_PROCESS_DETACH], 1);

    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(calls[DLL_PROCESS_DETACH], 2);
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(LoadLibraryA("/nonexistent/Module.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    dlclose(keep);
}

// On Windows a thread's exit takes the loader lock, so a DllMain that waits
// for a running thread never returns; the model stops there instead.
TEST_F(ModuleTest, DllMainJoiningARunningThreadIsAVerifierFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HMODULE module = LoadLibraryA(NODRAL_TEST_MODULE);
            auto* join = reinterpret_cast<HANDLE*>(GetProcAddress(module, "g_threadToJoinAtDetach"));
            HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            *join = CreateThread(
                nullptr, 0,
                [](LPVOID event) -> DWORD {
                    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
                    return 0;
                },
                release, 0, nullptr);
            FreeLibrary(module);
        },
        "waits for a running thread under the loader lock");
}

TEST_F(ModuleTest, TheSchedulerIsFoundAtRunTime)
{
    HMODULE avrt = LoadLibraryA("avrt.dll");
    ASSERT_NE(avrt, nullptr);
    auto set = reinterpret_cast<PAV_SET_MM_THREAD_CHARACTERISTICS_A>(
        reinterpret_cast<void (*)()>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA")));
    auto revert = reinterpret_cast<PAV_REVERT_MM_THREAD_CHARACTERISTICS>(
        reinterpret_cast<void (*)()>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
    ASSERT_NE(set, nullptr);
    ASSERT_NE(revert, nullptr);
    DWORD index = 0;
    HANDLE task = set("Pro Audio", &index);
    EXPECT_NE(task, nullptr);
    EXPECT_NE(index, 0u);
    EXPECT_TRUE(revert(task));
    EXPECT_TRUE(FreeLibrary(avrt));
}

}  // namespace
}  // namespace common_test

namespace common_test {
namespace {

TEST_F(CommonTest, ShellExecuteStartsAProgramAndRecordsIt)
{
    const size_t before = um::Launches().size();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = u"/bin/sh";
    info.lpParameters = u"-c false";
    info.nShow = SW_SHOWNORMAL;
    ASSERT_TRUE(ShellExecuteExW(&info));
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(CloseHandle(info.hProcess));

    info.fMask = 0;
    info.lpFile = u"/nonexistent/NodralPan";
    info.lpParameters = u"/TOFRONT";
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    const auto launches = um::Launches();
    ASSERT_EQ(launches.size(), before + 2);
    EXPECT_EQ(launches[before].file, "/bin/sh");
    EXPECT_TRUE(launches[before].started);
    EXPECT_EQ(launches[before + 1].file, "/nonexistent/NodralPan");
    EXPECT_EQ(launches[before + 1].parameters, "/TOFRONT");
    EXPECT_FALSE(launches[before + 1].started);
}

}  // namespace
}  // namespace common_test
