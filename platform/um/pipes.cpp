// Named pipes of the machine, shared by its processes. An instance is
// listening when created and again after ConnectNamedPipe; a client's
// CreateFileA takes a listening instance or fails with ERROR_PIPE_BUSY when
// every instance is taken (ERROR_FILE_NOT_FOUND when the name has none).
// Creating more instances than the first one allowed fails with
// ERROR_PIPE_BUSY.
//
// Overlapped operations (handles made with FILE_FLAG_OVERLAPPED) are first
// tried without waiting; one that would wait runs the same call on a thread
// of its own, which completes the OVERLAPPED and sets its event, and which
// a cancel wakes. Closing the handle cancels what is pending and waits until
// it has completed, so nothing writes to an OVERLAPPED after CloseHandle.
//
// A machine whose link names a pipe folder (a device host's) keeps its pipes
// there, so that its processes in other OS processes meet
// (pipe_sockets.cpp); otherwise the pipes are the in-memory ones below, one
// lock for all of them.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/um/pipes.h"

namespace um {

struct PendingPipeIo {
    LPOVERLAPPED overlapped = nullptr;
    DWORD thread = 0;  // the thread that started it
    std::atomic<bool> cancelled{false};
    bool completing = false;  // under the end's ioMutex: no longer cancelled
};

namespace {

enum class PipeState { Listening, Connected, ClientClosed, Disconnected, ServerClosed };

struct PipeInstance {
    std::string key;  // the name, upper case
    PipeMode mode;
    PipeState state = PipeState::Listening;
    uint64_t connection = 0;  // the client that holds it, counted per instance
    std::deque<std::vector<uint8_t>> toServer;
    std::deque<std::vector<uint8_t>> toClient;
};

struct PipeName {
    DWORD maxInstances = 0;
    std::vector<PipeAce> dacl;  // the first instance's
    std::vector<std::shared_ptr<PipeInstance>> instances;
};

struct Pipes {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, PipeName> names;  // upper case
};

Pipes& P()
{
    static Pipes* pipes = new Pipes;
    return *pipes;
}

std::string Key(const char* name)
{
    std::string key;
    for (; *name; ++name) key += static_cast<char>(std::toupper(static_cast<unsigned char>(*name)));
    return key;
}

constexpr char kPipePrefix[] = "\\\\.\\PIPE\\";

// The pipe folder of the machine `process` belongs to; empty for pipes in memory.
std::string FolderOf(const Process& process)
{
    return process.link != nullptr ? process.link->PipeFolder() : std::string();
}

bool Cancelled(const PipeWait& wait)
{
    return wait.cancelled != nullptr && wait.cancelled->load();
}

// Waiters look at their predicates under the lock, so taking it before the
// notification means none misses a cancel flag set just before.
void WakeMemoryWaiters()
{
    { std::lock_guard lock(P().mutex); }
    P().changed.notify_all();
}

struct MemoryPipeServer : PipeEnd {
    std::shared_ptr<PipeInstance> instance;

    DWORD Connect(const PipeWait& wait) override
    {
        std::unique_lock lock(P().mutex);
        switch (instance->state) {
        case PipeState::Connected: return ERROR_PIPE_CONNECTED;
        case PipeState::ClientClosed: return ERROR_NO_DATA;
        case PipeState::Disconnected: instance->state = PipeState::Listening; break;
        default: break;
        }
        if (instance->state == PipeState::Listening && !wait.block) return ERROR_IO_PENDING;
        P().changed.wait(lock, [&] { return instance->state != PipeState::Listening || Cancelled(wait); });
        if (instance->state == PipeState::Listening) return ERROR_OPERATION_ABORTED;
        return instance->state == PipeState::ServerClosed ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
    }

    DWORD Disconnect() override
    {
        {
            std::lock_guard lock(P().mutex);
            instance->state = PipeState::Disconnected;
            ++instance->connection;  // the client's handle no longer reaches it
            instance->toServer.clear();
            instance->toClient.clear();
        }
        P().changed.notify_all();
        return ERROR_SUCCESS;
    }

    DWORD Read(uint8_t* buffer, DWORD size, DWORD* read, const PipeWait& wait) override
    {
        std::unique_lock lock(P().mutex);
        DWORD error = ERROR_SUCCESS;
        auto ready = [&] {
            if (!instance->toServer.empty()) return true;
            switch (instance->state) {
            case PipeState::Listening: error = ERROR_PIPE_LISTENING; return true;
            case PipeState::Disconnected: error = ERROR_PIPE_NOT_CONNECTED; return true;
            case PipeState::ClientClosed: error = ERROR_BROKEN_PIPE; return true;
            case PipeState::ServerClosed: error = ERROR_INVALID_HANDLE; return true;
            case PipeState::Connected: break;
            }
            if (!wait.block) error = ERROR_IO_PENDING;
            else if (Cancelled(wait)) error = ERROR_OPERATION_ABORTED;
            return error != ERROR_SUCCESS;
        };
        P().changed.wait(lock, ready);
        if (instance->toServer.empty()) return error;
        return TakeFromPipeQueue(instance->toServer, instance->mode.readMessages, buffer, size, read);
    }

    DWORD Write(const uint8_t* bytes, DWORD size) override
    {
        {
            std::lock_guard lock(P().mutex);
            switch (instance->state) {
            case PipeState::Connected: break;
            case PipeState::ClientClosed: return ERROR_NO_DATA;
            case PipeState::Listening: return ERROR_PIPE_LISTENING;
            default: return ERROR_PIPE_NOT_CONNECTED;
            }
            instance->toClient.emplace_back(bytes, bytes + size);
        }
        P().changed.notify_all();
        return ERROR_SUCCESS;
    }

    void WakeWaiters() override { WakeMemoryWaiters(); }

    void Close() override
    {
        {
            std::lock_guard lock(P().mutex);
            instance->state = PipeState::ServerClosed;
            instance->toServer.clear();
            auto it = P().names.find(instance->key);
            if (it != P().names.end()) {
                auto& list = it->second.instances;
                list.erase(std::remove(list.begin(), list.end(), instance), list.end());
                if (list.empty()) P().names.erase(it);
            }
        }
        P().changed.notify_all();
    }
};

struct MemoryPipeClient : PipeEnd {
    std::shared_ptr<PipeInstance> instance;
    uint64_t connection = 0;
    // Still the client the instance serves.
    bool Current() const { return instance->connection == connection; }

    DWORD Read(uint8_t* buffer, DWORD size, DWORD* read, const PipeWait& wait) override
    {
        std::unique_lock lock(P().mutex);
        DWORD error = ERROR_SUCCESS;
        P().changed.wait(lock, [&] {
            if (!instance->toClient.empty()) return true;
            if (!Current()) error = ERROR_PIPE_NOT_CONNECTED;
            else if (instance->state == PipeState::ServerClosed) error = ERROR_BROKEN_PIPE;
            else if (!wait.block) error = ERROR_IO_PENDING;
            else if (Cancelled(wait)) error = ERROR_OPERATION_ABORTED;
            return error != ERROR_SUCCESS;
        });
        if (instance->toClient.empty()) return error;
        return TakeFromPipeQueue(instance->toClient, instance->mode.messages, buffer, size, read);
    }

    DWORD Write(const uint8_t* bytes, DWORD size) override
    {
        {
            std::lock_guard lock(P().mutex);
            if (!Current()) return ERROR_PIPE_NOT_CONNECTED;
            if (instance->state == PipeState::ServerClosed) return ERROR_NO_DATA;
            instance->toServer.emplace_back(bytes, bytes + size);
        }
        P().changed.notify_all();
        return ERROR_SUCCESS;
    }

    void WakeWaiters() override { WakeMemoryWaiters(); }

    void Close() override
    {
        {
            std::lock_guard lock(P().mutex);
            if (Current() && instance->state == PipeState::Connected) instance->state = PipeState::ClientClosed;
        }
        P().changed.notify_all();
    }
};

std::shared_ptr<PipeEnd> CreateMemoryPipe(const std::string& key, const PipeMode& mode, DWORD* error)
{
    auto instance = std::make_shared<PipeInstance>();
    instance->key = key;
    instance->mode = mode;
    std::lock_guard lock(P().mutex);
    auto [it, created] = P().names.try_emplace(key);
    PipeName& name = it->second;
    if (created) {
        name.maxInstances = mode.maxInstances;
        name.dacl = mode.dacl;
    }
    if (!created && mode.firstInstance) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // The first instance sets the limit; later ones must not exceed it.
    if (!created && (name.instances.size() >= name.maxInstances || mode.maxInstances != name.maxInstances)) {
        *error = name.instances.size() >= name.maxInstances ? ERROR_PIPE_BUSY : ERROR_ACCESS_DENIED;
        return nullptr;
    }
    name.instances.push_back(instance);
    auto server = std::make_shared<MemoryPipeServer>();
    server->server = true;
    server->instance = instance;
    return server;
}

std::shared_ptr<PipeEnd> OpenMemoryPipe(const std::string& key, const std::vector<std::string>& sids, bool read,
                                        bool write, DWORD* error)
{
    auto client = std::make_shared<MemoryPipeClient>();
    {
        std::lock_guard lock(P().mutex);
        auto it = P().names.find(key);
        if (it == P().names.end()) {
            *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        if (!AccessAllowed(it->second.dacl, sids, read, write)) {
            *error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        for (auto& candidate : it->second.instances) {
            if (candidate->state == PipeState::Listening) {
                client->instance = candidate;
                break;
            }
        }
        if (!client->instance) {
            *error = ERROR_PIPE_BUSY;
            return nullptr;
        }
        client->instance->state = PipeState::Connected;
        client->connection = ++client->instance->connection;
        client->instance->toServer.clear();
        client->instance->toClient.clear();
    }
    P().changed.notify_all();
    return client;
}

BOOL Result(DWORD error)
{
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    return FALSE;
}

template <typename T>
std::atomic_ref<T> Shared(T& word)
{
    return std::atomic_ref<T>(word);
}

// The NTSTATUS an OVERLAPPED carries for the Win32 error of a pipe call.
Status StatusOf(DWORD error)
{
    switch (error) {
    case ERROR_SUCCESS: return kStatusSuccess;
    case ERROR_MORE_DATA: return static_cast<Status>(0x80000005);           // STATUS_BUFFER_OVERFLOW
    case ERROR_INVALID_HANDLE: return static_cast<Status>(0xC0000008);      // STATUS_INVALID_HANDLE
    case ERROR_PIPE_NOT_CONNECTED: return static_cast<Status>(0xC00000B0);  // STATUS_PIPE_DISCONNECTED
    case ERROR_NO_DATA: return static_cast<Status>(0xC00000B1);             // STATUS_PIPE_CLOSING
    case ERROR_PIPE_CONNECTED: return static_cast<Status>(0xC00000B2);      // STATUS_PIPE_CONNECTED
    case ERROR_PIPE_LISTENING: return static_cast<Status>(0xC00000B3);      // STATUS_PIPE_LISTENING
    case ERROR_OPERATION_ABORTED: return static_cast<Status>(0xC0000120);   // STATUS_CANCELLED
    case ERROR_BROKEN_PIPE: return static_cast<Status>(0xC000014B);         // STATUS_PIPE_BROKEN
    default: return static_cast<Status>(0xC0000001);                        // STATUS_UNSUCCESSFUL
    }
}

// An event handle with its low bit set keeps a completion off a port; pipes have no ports.
HANDLE EventOf(const OVERLAPPED* overlapped)
{
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1});
}

// The result goes into the OVERLAPPED before its event is set, as
// GetOverlappedResult reads it once the event is seen.
void Complete(LPOVERLAPPED overlapped, DWORD error, DWORD bytes)
{
    Shared(overlapped->InternalHigh).store(bytes);
    Shared(overlapped->Internal).store(static_cast<ULONG_PTR>(static_cast<uint32_t>(StatusOf(error))));
    if (EventOf(overlapped) != nullptr) SetEvent(EventOf(overlapped));
}

// A pipe call, made once without waiting and, if it would wait, again on an
// operation's own thread.
using PipeCall = std::function<DWORD(const PipeWait& wait, DWORD* bytes)>;

// The call as an overlapped operation of `end`: what ReadFile or
// ConnectNamedPipe return for it.
BOOL StartOverlapped(const std::shared_ptr<PipeEnd>& end, LPOVERLAPPED overlapped, PipeCall call, LPDWORD bytesOut)
{
    // Windows would signal the handle itself; every caller here brings an event.
    if (EventOf(overlapped) == nullptr) return Result(ERROR_INVALID_PARAMETER);
    if (!ResetEvent(EventOf(overlapped))) return FALSE;
    Shared(overlapped->Internal).store(static_cast<ULONG_PTR>(kStatusPending));
    Shared(overlapped->InternalHigh).store(0);
    DWORD bytes = 0;
    const DWORD error = call(PipeWait{false, nullptr}, &bytes);
    if (error != ERROR_IO_PENDING) {
        // Done at once; a failure leaves the OVERLAPPED and its event alone.
        if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
            Complete(overlapped, error, bytes);
            if (bytesOut) *bytesOut = bytes;
        }
        return Result(error);
    }
    auto io = std::make_shared<PendingPipeIo>();
    io->overlapped = overlapped;
    io->thread = GetCurrentThreadId();
    {
        std::lock_guard lock(end->ioMutex);
        end->pending.push_back(io);
    }
    Process* process = &CurrentProcess();
    std::thread([end, io, process, call = std::move(call)] {
        ProcessScope scope(*process);
        DWORD done = 0;
        const DWORD result = call(PipeWait{true, &io->cancelled}, &done);
        {
            std::lock_guard lock(end->ioMutex);
            io->completing = true;
        }
        Complete(io->overlapped, result, done);
        {
            std::lock_guard lock(end->ioMutex);
            end->pending.erase(std::find(end->pending.begin(), end->pending.end(), io));
        }
        end->ioDone.notify_all();
    }).detach();
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

// A call on a handle made without FILE_FLAG_OVERLAPPED that was given an
// OVERLAPPED anyway: it waits, then reports through the OVERLAPPED as well.
BOOL FinishSynchronous(LPOVERLAPPED overlapped, DWORD error, DWORD bytes)
{
    if (overlapped != nullptr && (error == ERROR_SUCCESS || error == ERROR_MORE_DATA)) {
        Complete(overlapped, error, bytes);
    }
    return Result(error);
}

// The pipe end `handle` names for ReadFile and WriteFile; null with the last
// error set when it is none, or when the call does not fit the handle: an
// overlapped handle needs an OVERLAPPED (Windows calls a read without one
// unpredictable; the model refuses it).
std::shared_ptr<PipeEnd> FindPipeEnd(HANDLE handle, const void* buffer, DWORD bytes, LPOVERLAPPED overlapped)
{
    auto end = CurrentProcess().FindAs<PipeEnd>(handle);
    DWORD error = ERROR_SUCCESS;
    if (!end) error = ERROR_INVALID_HANDLE;
    else if (buffer == nullptr && bytes > 0) error = ERROR_NOACCESS;
    else if (end->overlapped && overlapped == nullptr) error = ERROR_INVALID_PARAMETER;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    return end;
}

std::shared_ptr<PipeEnd> FindPipeServer(HANDLE handle)
{
    auto end = CurrentProcess().FindAs<PipeEnd>(handle);
    if (!end || !end->server) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return end;
}

}  // namespace

void PipeEnd::OnClose()
{
    {
        std::lock_guard lock(ioMutex);
        for (auto& io : pending) io->cancelled.store(true);
    }
    WakeWaiters();
    {
        std::unique_lock lock(ioMutex);
        ioDone.wait(lock, [&] { return pending.empty(); });
    }
    Close();
}

BOOL CancelPipeIo(HANDLE handle, LPOVERLAPPED overlapped)
{
    auto end = CurrentProcess().FindAs<PipeEnd>(handle);
    if (!end) return Result(ERROR_INVALID_HANDLE);
    bool found = false;
    {
        std::lock_guard lock(end->ioMutex);
        for (auto& io : end->pending) {
            if (io->completing || (overlapped != nullptr && io->overlapped != overlapped)) continue;
            io->cancelled.store(true);
            found = true;
        }
    }
    if (!found) return Result(ERROR_NOT_FOUND);
    end->WakeWaiters();
    return TRUE;
}

DWORD TakeFromPipeQueue(std::deque<std::vector<uint8_t>>& queue, bool messages, uint8_t* buffer, DWORD size,
                        DWORD* read)
{
    *read = 0;
    if (messages) {
        auto& front = queue.front();
        const DWORD n = static_cast<DWORD>(std::min<size_t>(size, front.size()));
        if (n) std::memcpy(buffer, front.data(), n);
        *read = n;
        front.erase(front.begin(), front.begin() + n);
        if (!front.empty()) return ERROR_MORE_DATA;
        queue.pop_front();
        return ERROR_SUCCESS;
    }
    while (*read < size && !queue.empty()) {
        auto& front = queue.front();
        const DWORD n = static_cast<DWORD>(std::min<size_t>(size - *read, front.size()));
        if (n) std::memcpy(buffer + *read, front.data(), n);  // an empty write queues no bytes
        *read += n;
        front.erase(front.begin(), front.begin() + n);
        if (front.empty()) queue.pop_front();
    }
    return ERROR_SUCCESS;
}

bool IsPipeName(const char* name)
{
    return Key(name).rfind(kPipePrefix, 0) == 0;
}

HANDLE OpenPipeClient(Process& process, const char* name, DWORD access, DWORD flags)
{
    const std::string key = Key(name);
    const std::string folder = FolderOf(process);
    constexpr DWORD kGenericAll = 0x10000000;
    const bool read = (access & (GENERIC_READ | kGenericAll | 0x1u)) != 0;    // FILE_READ_DATA
    const bool write = (access & (GENERIC_WRITE | kGenericAll | 0x2u)) != 0;  // FILE_WRITE_DATA
    DWORD error = ERROR_SUCCESS;
    auto client = folder.empty() ? OpenMemoryPipe(key, TokenSids(process), read, write, &error)
                                 : OpenSocketPipe(folder, key.substr(std::strlen(kPipePrefix)), &error);
    if (!client) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    client->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    return process.Insert(client);
}

}  // namespace um

using um::CurrentProcess;

HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD, DWORD, DWORD,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    if (lpName == nullptr || !um::IsPipeName(lpName) || std::strlen(lpName) <= std::strlen(um::kPipePrefix)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // Remote clients are refused or not: every client of the model is local.
    constexpr DWORD kPipeModeBits =
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS;
    if ((dwOpenMode & PIPE_ACCESS_DUPLEX) == 0 || nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES ||
        (dwPipeMode & ~kPipeModeBits) != 0 || (dwPipeMode & PIPE_NOWAIT) != 0 ||
        ((dwPipeMode & PIPE_READMODE_MESSAGE) != 0 && (dwPipeMode & PIPE_TYPE_MESSAGE) == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto& process = CurrentProcess();
    um::PipeMode mode;
    mode.messages = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
    mode.readMessages = (dwPipeMode & PIPE_READMODE_MESSAGE) != 0;
    mode.maxInstances = nMaxInstances;
    mode.firstInstance = (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
    if (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr) {
        if (!um::ReadSecurityDescriptor(lpSecurityAttributes->lpSecurityDescriptor, &mode.dacl)) {
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
            return INVALID_HANDLE_VALUE;
        }
    } else {
        mode.dacl = um::DefaultPipeDacl(um::TokenSids(process).front());
    }
    const std::string key = um::Key(lpName);
    const std::string folder = um::FolderOf(process);
    DWORD error = ERROR_SUCCESS;
    auto server = folder.empty() ? um::CreateMemoryPipe(key, mode, &error)
                                 : um::CreateSocketPipe(folder, key.substr(std::strlen(um::kPipePrefix)), mode, &error);
    if (!server) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    server->overlapped = (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0;
    return process.Insert(server);
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    auto server = um::FindPipeServer(hNamedPipe);
    if (!server) return FALSE;
    if (server->overlapped && lpOverlapped == nullptr) return um::Result(ERROR_INVALID_PARAMETER);
    if (server->overlapped) {
        return um::StartOverlapped(
            server, lpOverlapped,
            [server](const um::PipeWait& wait, DWORD*) {
                const DWORD error = server->Connect(wait);
                // Once pending, a client that came (and maybe went) is the one it waited for.
                const bool came = error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA;
                return wait.block && came ? DWORD{ERROR_SUCCESS} : error;
            },
            nullptr);
    }
    return um::FinishSynchronous(lpOverlapped, server->Connect(um::PipeWait{}), 0);
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe)
{
    auto server = um::FindPipeServer(hNamedPipe);
    return server ? um::Result(server->Disconnect()) : FALSE;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    auto end = um::FindPipeEnd(hFile, lpBuffer, nNumberOfBytesToRead, lpOverlapped);
    if (!end) return FALSE;
    auto* buffer = static_cast<uint8_t*>(lpBuffer);
    if (end->overlapped) {
        return um::StartOverlapped(
            end, lpOverlapped,
            [end, buffer, nNumberOfBytesToRead](const um::PipeWait& wait, DWORD* bytes) {
                return end->Read(buffer, nNumberOfBytesToRead, bytes, wait);
            },
            lpNumberOfBytesRead);
    }
    DWORD read = 0;
    const DWORD error = end->Read(buffer, nNumberOfBytesToRead, &read, um::PipeWait{});
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = read;
    return um::FinishSynchronous(lpOverlapped, error, read);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    auto end = um::FindPipeEnd(hFile, lpBuffer, nNumberOfBytesToWrite, lpOverlapped);
    if (!end) return FALSE;
    // A write never waits here, so an overlapped one is done at once.
    if (lpOverlapped != nullptr && um::EventOf(lpOverlapped) != nullptr && !ResetEvent(um::EventOf(lpOverlapped))) {
        return FALSE;
    }
    const DWORD error = end->Write(static_cast<const uint8_t*>(lpBuffer), nNumberOfBytesToWrite);
    if (error == ERROR_SUCCESS && lpNumberOfBytesWritten) *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    return um::FinishSynchronous(lpOverlapped, error, error == ERROR_SUCCESS ? nNumberOfBytesToWrite : 0);
}

