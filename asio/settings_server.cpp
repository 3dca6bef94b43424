// AsioSettingsServer: the named pipe through which the settings program tells
// a running host about a new buffer size (or rate). One 20-byte message per
// connection, no answer. The server thread runs at the lowest priority from
// the first init (or control panel) of the process until "END", a pipe that
// cannot be created, or the end of the last driver object, which connects to
// the pipe itself to wake the thread so that it can be joined.
#include "asio/settings_server.h"

#include <string.h>

#include "asio/asio_direct_sound.h"

namespace nodral {

namespace {
HANDLE g_serverThread = nullptr;  // host thread only (init, controlPanel, destructor, detach)
std::atomic<bool> g_serverEnding{false};
std::atomic<bool> g_serverInCode{false};  // cleared by the thread as its last step
bool g_endedByCommand = false;

constexpr DWORD kPipeTimeoutMs = 120000;
constexpr int kWakeAttempts = 2000;  // 1 ms apart
constexpr DWORD kJoinTimeoutMs = 5000;

// strtol's rule on bytes 2..19: optional white space and sign, then digits; none gives 0.
int64_t ParseArgument(const uint8_t* bytes, size_t length)
{
    size_t at = 2;
    while (at < length && (bytes[at] == ' ' || (bytes[at] >= '\t' && bytes[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < length && (bytes[at] == '+' || bytes[at] == '-')) negative = bytes[at++] == '-';
    int64_t value = 0;
    for (; at < length && bytes[at] >= '0' && bytes[at] <= '9'; ++at) {
        if (value < (int64_t{1} << 40)) value = value * 10 + (bytes[at] - '0');  // far past any valid value
    }
    return negative ? -value : value;
}

HANDLE CreatePipe()
{
    return CreateNamedPipeA(kSettingsPipeName, PIPE_ACCESS_DUPLEX, 0, 1, kPipeMessageBytes,
                            kPipeMessageBytes, kPipeTimeoutMs, nullptr);
}

void Dispatch(const PipeMessage& message)
{
    // A reference of its own: the host may release the object inside the message.
    AsioDirectSound* driver = AcquireCurrentDriver();
    if (driver == nullptr) return;  // read and dropped
    if (message.command == PipeCommand::SampleRate) driver->OnSampleRateMessage(double(message.argument));
    if (message.command == PipeCommand::BufferSize) driver->OnBufferSizeMessage(uint32_t(message.argument));
    static_cast<IASIO*>(driver)->Release();
}

DWORD WINAPI ServerThread(LPVOID)
{
    HANDLE pipe = CreatePipe();
    while (pipe != INVALID_HANDLE_VALUE) {
        // Read whatever the wait returned: a client that connected, wrote
        // and closed before the wait (ERROR_NO_DATA) has left its message.
        ConnectNamedPipe(pipe, nullptr);
        if (g_serverEnding.load()) break;
        uint8_t buffer[kPipeMessageBytes] = {};
        DWORD read = 0;
        if (ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr)) {
            const PipeMessage message = ParsePipeMessage(buffer, read);
            if (message.command == PipeCommand::End) {
                DisconnectNamedPipe(pipe);
                CloseHandle(pipe);
                pipe = INVALID_HANDLE_VALUE;
                g_endedByCommand = true;
                break;
            }
            if (message.command != PipeCommand::Ignore) Dispatch(message);
        }
        if (g_serverEnding.load()) break;
        CloseHandle(pipe);
        pipe = CreatePipe();
    }
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    g_serverInCode.store(false);
    return 0;
}

}  // namespace

PipeMessage ParsePipeMessage(const uint8_t* bytes, size_t length)
{
    PipeMessage message;
    if (bytes == nullptr || length != kPipeMessageBytes) return message;
    if (memcmp(bytes, "END", 3) == 0) {
        message.command = PipeCommand::End;
        return message;
    }
    const int64_t argument = ParseArgument(bytes, length);
    if (bytes[0] == 'l' && bytes[1] == 'c') {
        if (argument >= kMinBufferSize && argument <= kMaxBufferSize && IsPowerOfTwo(uint32_t(argument))) {
            message = {PipeCommand::BufferSize, argument};
        }
    } else if (bytes[0] == 's' && bytes[1] == 'r') {
        if (IsSupportedRate(double(argument))) message = {PipeCommand::SampleRate, argument};
    }
    return message;
}

bool StartSettingsServer()
{
    // A server ended by "END" is not started again in this process.
    if (g_serverThread != nullptr || g_endedByCommand) return true;
    g_serverEnding.store(false);
    g_serverInCode.store(true);
    g_serverThread = CreateThread(nullptr, 4096, &ServerThread, nullptr, 0, nullptr);
    if (g_serverThread == nullptr) {
        g_serverInCode.store(false);
        return false;
    }
    SetThreadPriority(g_serverThread, THREAD_PRIORITY_LOWEST);
    return true;
}

namespace {
// Wakes the server thread and waits until it has left the library's code.
bool WakeAndWaitForServer()
{
    g_serverEnding.store(true);
    // Wake a thread waiting for a client by being one; a busy instance means
    // it is serving someone and sees the flag when that ends.
    for (int attempt = 0; attempt < kWakeAttempts && g_serverInCode.load(); ++attempt) {
        HANDLE client = CreateFileA(kSettingsPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
        if (client != INVALID_HANDLE_VALUE) {
            CloseHandle(client);
            break;
        }
        Sleep(1);
    }
    for (DWORD waited = 0; g_serverInCode.load() && waited < kJoinTimeoutMs; ++waited) Sleep(1);
    return !g_serverInCode.load();
}
}  // namespace

void EndSettingsServer()
{
    if (g_serverThread == nullptr) return;
    if (WakeAndWaitForServer()) {
        WaitForSingleObject(g_serverThread, kJoinTimeoutMs);
    } else {
        // A client holds the pipe without writing: the library stays loaded
        // under the thread rather than leave it running in unmapped code.
        HMODULE self = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCSTR>(&EndSettingsServer), &self);
    }
    CloseHandle(g_serverThread);
    g_serverThread = nullptr;
}

void EndDriverThreadsAtUnload(bool processEnding)
{
    // At process exit Windows has ended the other threads already, and the
    // handle is the process's to close.
    if (processEnding || g_serverThread == nullptr) return;
    // Under the loader lock a thread's exit cannot be waited for (it needs
    // that lock), so wait only until it has left this library's code.
    WakeAndWaitForServer();
    g_serverThread = nullptr;
}

}  // namespace nodral
