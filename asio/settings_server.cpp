// AsioSettingsServer: the named pipe through which the settings program tells
// a running host about a new buffer size (or rate). One 20-byte message per
// connection, no answer. The server thread runs at the lowest priority from
// the first init (or control panel) of the process until "END", a pipe that
// cannot be made, or the end of the last driver object.
//
// Every wait of the thread is overlapped and also waits for its stop event,
// so ending it never depends on what a client does: a client that connects
// and stays silent is dropped after a read time-out, and a stop cancels what
// is pending and takes it back before the OVERLAPPED goes. The pipe admits
// only the interactive user, SYSTEM and administrators, refuses remote
// clients and must be the name's first instance: when another program holds
// the name, the settings would reach it instead, so the server does not run.
// One instance serves client after client (disconnected, not closed and made
// again), so the name is never free for another program to take.
#include "asio/settings_server.h"

#include <stdio.h>
#include <string.h>

#include "asio/asio_direct_sound.h"

namespace nodral {

namespace {
constexpr DWORD kPipeTimeoutMs = 120000;
// A client writes its message as soon as it has connected.
constexpr DWORD kReadTimeoutMs = 1000;
// Full access for SYSTEM, administrators and the interactive user; nobody else.
constexpr char kPipeSecurity[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)";

// Whether the server goes on: a stop asked for by the last driver object can
// be taken back by a new init until the thread has decided to leave.
enum : int { kRunning, kStopAsked, kLeaving };

OsLock g_serverLock;                        // Start and End from threads other than the server's
HANDLE g_serverThread = nullptr;            // under g_serverLock
std::atomic<HANDLE> g_serverStop{nullptr};  // its manual-reset stop event, valid while the handle is
std::atomic<DWORD> g_serverThreadId{0};
std::atomic<int> g_serverState{kRunning};
std::atomic<bool> g_endedByCommand{false};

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

void Dispatch(const PipeMessage& message)
{
    // A reference of its own: the host may release the object inside the message.
    AsioDirectSound* driver = AcquireCurrentDriver();
    if (driver == nullptr) return;  // read and dropped
    if (message.command == PipeCommand::SampleRate) driver->OnSampleRateMessage(double(message.argument));
    if (message.command == PipeCommand::BufferSize) driver->OnBufferSizeMessage(uint32_t(message.argument));
    static_cast<IASIO*>(driver)->Release();
}

// The stop event was seen: leave, unless a new init took the request back.
bool StopWanted(HANDLE stop)
{
    int asked = kStopAsked;
    if (g_serverState.compare_exchange_strong(asked, kLeaving) || asked == kLeaving) return true;
    ResetEvent(stop);
    asked = kStopAsked;
    return g_serverState.compare_exchange_strong(asked, kLeaving) || asked == kLeaving;
}

enum class Outcome { Done, TimedOut, Stopped, Failed };

// Waits for the operation pending on `overlapped`. A stop, the time-out or a
// failed wait cancels it; it has completed, whatever the outcome, before this returns.
Outcome FinishPending(HANDLE pipe, OVERLAPPED* overlapped, HANDLE stop, DWORD timeout, DWORD* bytes)
{
    const HANDLE waits[2] = {overlapped->hEvent, stop};
    DWORD woke;
    for (;;) {
        woke = WaitForMultipleObjects(2, waits, FALSE, timeout);
        if (woke != WAIT_OBJECT_0 + 1 || StopWanted(stop)) break;
    }
    if (woke == WAIT_OBJECT_0) {
        return GetOverlappedResult(pipe, overlapped, bytes, FALSE) ? Outcome::Done : Outcome::Failed;
    }
    CancelIoEx(pipe, overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, overlapped, &ignored, TRUE);
    if (woke == WAIT_TIMEOUT) return Outcome::TimedOut;
    return woke == WAIT_OBJECT_0 + 1 ? Outcome::Stopped : Outcome::Failed;
}

Outcome WaitForClient(HANDLE pipe, OVERLAPPED* overlapped, HANDLE stop)
{
    if (ConnectNamedPipe(pipe, overlapped)) return Outcome::Done;
    switch (GetLastError()) {
        case ERROR_PIPE_CONNECTED:  // it came before the wait
        case ERROR_NO_DATA:         // it came, wrote and went: its message is still there
            return Outcome::Done;
        case ERROR_IO_PENDING: {
            DWORD bytes = 0;
            return FinishPending(pipe, overlapped, stop, INFINITE, &bytes);
        }
        default:
            return Outcome::Failed;
    }
}

Outcome ReadMessage(HANDLE pipe, OVERLAPPED* overlapped, HANDLE stop, uint8_t* buffer, DWORD* read)
{
    *read = 0;
    if (ReadFile(pipe, buffer, kPipeMessageBytes, nullptr, overlapped)) {
        return GetOverlappedResult(pipe, overlapped, read, FALSE) ? Outcome::Done : Outcome::Failed;
    }
    if (GetLastError() != ERROR_IO_PENDING) return Outcome::Failed;  // gone without a message
    return FinishPending(pipe, overlapped, stop, kReadTimeoutMs, read);
}

void Report(const char* what, DWORD error)
{
    char text[160];
    snprintf(text, sizeof(text), "Nodral25Asio: settings pipe not served: %s (error %lu)\n", what,
             static_cast<unsigned long>(error));
    OutputDebugStringA(text);
}

HANDLE CreatePipe()
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kPipeSecurity, SDDL_REVISION_1, &descriptor, nullptr)) {
        Report("no security descriptor", GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    HANDLE pipe =
        CreateNamedPipeA(kSettingsPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                         kPipeMessageBytes, kPipeMessageBytes, kPipeTimeoutMs, &attributes);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) {
        Report(error == ERROR_ACCESS_DENIED ? "another program holds its name" : "cannot create it", error);
    }
    return pipe;
}

// Serves clients one after another until a stop or "END".
void Serve(HANDLE stop)
{
    HANDLE pipe = CreatePipe();
    if (pipe == INVALID_HANDLE_VALUE) return;
    // Outlives every operation on the pipe, including the close.
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        Report("no event", GetLastError());
        CloseHandle(pipe);
        return;
    }
    for (;;) {
        const Outcome connected = WaitForClient(pipe, &overlapped, stop);
        if (connected == Outcome::Stopped) break;
        if (connected != Outcome::Done) {
            Report("waiting for a client failed", GetLastError());
            break;
        }
        uint8_t buffer[kPipeMessageBytes] = {};
        DWORD read = 0;
        const Outcome got = ReadMessage(pipe, &overlapped, stop, buffer, &read);
        DisconnectNamedPipe(pipe);
        if (got == Outcome::Stopped) break;
        if (got == Outcome::Done) {
            const PipeMessage message = ParsePipeMessage(buffer, read);
            if (message.command == PipeCommand::End) {
                g_endedByCommand.store(true);
                break;
            }
            if (message.command != PipeCommand::Ignore) Dispatch(message);
        }
        if (g_serverState.load() != kRunning && StopWanted(stop)) break;
    }
    CloseHandle(pipe);
    CloseHandle(overlapped.hEvent);
}

DWORD WINAPI ServerThread(LPVOID parameter)
{
    // Before any message: a host that releases or inits inside one must find itself on this thread.
    g_serverThreadId.store(GetCurrentThreadId());
    Serve(static_cast<HANDLE>(parameter));
    g_serverState.store(kLeaving);
    g_liveThreads.fetch_sub(1);
    // Start took a reference on the library for this thread.
    HMODULE library = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ServerThread), &library);
    if (library != nullptr) FreeLibraryAndExitThread(library, 0);
    return 0;
}

bool OnServerThread()
{
    return g_serverThreadId.load() != 0 && g_serverThreadId.load() == GetCurrentThreadId();
}

void AskToStop()
{
    int running = kRunning;
    g_serverState.compare_exchange_strong(running, kStopAsked);
    if (HANDLE stop = g_serverStop.load()) SetEvent(stop);
}

// With g_serverLock held: waits for the thread, which needs nothing of
// ours once stopping, and forgets it.
void JoinServer()
{
    WaitForSingleObject(g_serverThread, INFINITE);
    CloseHandle(g_serverThread);
    CloseHandle(g_serverStop.exchange(nullptr));
    g_serverThread = nullptr;
    g_serverThreadId.store(0);
    g_serverState.store(kRunning);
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
    if (g_endedByCommand.load()) return true;
    // From inside a message the server sent (a host making a new object in its
    // reset request): the thread is running, and takes back a stop asked for.
    if (OnServerThread()) {
        int asked = kStopAsked;
        g_serverState.compare_exchange_strong(asked, kRunning);
        return true;
    }
    std::lock_guard lock(g_serverLock);
    if (g_serverThread != nullptr) {
        int state = kStopAsked;
        if (g_serverState.compare_exchange_strong(state, kRunning) || state == kRunning) return true;
        JoinServer();  // on its way out: the name is free once it has gone
        if (g_endedByCommand.load()) return true;
    }
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stop == nullptr) return false;
    // The thread holds the library while it runs and leaves with FreeLibraryAndExitThread.
    HMODULE library = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ServerThread), &library);
    g_serverState.store(kRunning);
    g_serverStop.store(stop);
    g_liveThreads.fetch_add(1);  // counted from before it runs until it leaves
    HANDLE thread = CreateThread(nullptr, 4096, &ServerThread, stop, 0, nullptr);
    if (thread == nullptr) {
        g_liveThreads.fetch_sub(1);
        if (library != nullptr) FreeLibrary(library);
        CloseHandle(g_serverStop.exchange(nullptr));
        return false;
    }
    g_serverThread = thread;
    SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
    return true;
}

void EndSettingsServer()
{
    // Released inside a message the server sent: it ends once that returns.
    if (OnServerThread()) {
        AskToStop();
        return;
    }
    std::lock_guard lock(g_serverLock);
    if (g_serverThread == nullptr) return;
    // A thread at the lowest priority could wait long for the processor on
    // a busy machine, and the host waits for it here.
    SetThreadPriority(g_serverThread, THREAD_PRIORITY_NORMAL);
    AskToStop();
    JoinServer();
}

void EndDriverThreadsAtUnload(bool processEnding)
{
    // At process exit Windows has ended the other threads already, and the
    // handles are the process's to close. Otherwise the server thread, which
    // holds a reference on the library, has left it: only its handles are
    // left (it may be the thread running this, inside FreeLibraryAndExitThread).
    if (processEnding || g_serverThread == nullptr) return;
    CloseHandle(g_serverThread);
    CloseHandle(g_serverStop.exchange(nullptr));
    g_serverThread = nullptr;
    g_serverThreadId.store(0);
}

}  // namespace nodral
