// Named pipes of the machine, shared by its processes. An instance is
// listening when created and again after ConnectNamedPipe; a client's
// CreateFileA takes a listening instance or fails with ERROR_PIPE_BUSY when
// every instance is taken (ERROR_FILE_NOT_FOUND when the name has none).
// Creating more instances than the first one allowed fails with
// ERROR_PIPE_BUSY. Blocking handles only.
//
// A machine whose link names a pipe folder (a device host's) keeps its pipes
// there, so that its processes in other OS processes meet
// (pipe_sockets.cpp); otherwise the pipes are the in-memory ones below, one
// lock for all of them.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/um/pipes.h"

namespace um {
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

struct MemoryPipeServer : PipeEnd {
    std::shared_ptr<PipeInstance> instance;

    DWORD Connect() override
    {
        std::unique_lock lock(P().mutex);
        switch (instance->state) {
        case PipeState::Connected: return ERROR_PIPE_CONNECTED;
        case PipeState::ClientClosed: return ERROR_NO_DATA;
        case PipeState::Disconnected: instance->state = PipeState::Listening; break;
        default: break;
        }
        P().changed.wait(lock, [&] { return instance->state != PipeState::Listening; });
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

    DWORD Read(uint8_t* buffer, DWORD size, DWORD* read) override
    {
        std::unique_lock lock(P().mutex);
        DWORD error = ERROR_SUCCESS;
        P().changed.wait(lock, [&] {
            if (!instance->toServer.empty()) return true;
            switch (instance->state) {
            case PipeState::Listening: error = ERROR_PIPE_LISTENING; return true;
            case PipeState::Disconnected: error = ERROR_PIPE_NOT_CONNECTED; return true;
            case PipeState::ClientClosed: error = ERROR_BROKEN_PIPE; return true;
            case PipeState::ServerClosed: error = ERROR_INVALID_HANDLE; return true;
            case PipeState::Connected: return false;
            }
            return false;
        });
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

    void OnClose() override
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

    DWORD Read(uint8_t* buffer, DWORD size, DWORD* read) override
    {
        std::unique_lock lock(P().mutex);
        DWORD error = ERROR_SUCCESS;
        P().changed.wait(lock, [&] {
            if (!instance->toClient.empty()) return true;
            if (!Current()) error = ERROR_PIPE_NOT_CONNECTED;
            else if (instance->state == PipeState::ServerClosed) error = ERROR_BROKEN_PIPE;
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

    void OnClose() override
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
    if (created) name.maxInstances = mode.maxInstances;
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

std::shared_ptr<PipeEnd> OpenMemoryPipe(const std::string& key, DWORD* error)
{
    auto client = std::make_shared<MemoryPipeClient>();
    {
        std::lock_guard lock(P().mutex);
        auto it = P().names.find(key);
        if (it == P().names.end()) {
            *error = ERROR_FILE_NOT_FOUND;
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

// The pipe end `handle` names for ReadFile and WriteFile, which take no
// overlapped I/O here; null with the last error set when it is none.
std::shared_ptr<PipeEnd> FindPipeEnd(HANDLE handle, const void* buffer, DWORD bytes, LPOVERLAPPED overlapped)
{
    auto end = CurrentProcess().FindAs<PipeEnd>(handle);
    if (!end || overlapped != nullptr || (buffer == nullptr && bytes > 0)) {
        SetLastError(!end ? ERROR_INVALID_HANDLE : overlapped != nullptr ? ERROR_NOT_SUPPORTED : ERROR_NOACCESS);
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

HANDLE OpenPipeClient(Process& process, const char* name)
{
    const std::string key = Key(name);
    const std::string folder = FolderOf(process);
    DWORD error = ERROR_SUCCESS;
    auto client = folder.empty() ? OpenMemoryPipe(key, &error)
                                 : OpenSocketPipe(folder, key.substr(std::strlen(kPipePrefix)), &error);
    if (!client) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return process.Insert(client);
}

}  // namespace um

using um::CurrentProcess;

HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD, DWORD, DWORD,
                        LPSECURITY_ATTRIBUTES)
{
    if (lpName == nullptr || !um::IsPipeName(lpName) || std::strlen(lpName) <= std::strlen(um::kPipePrefix)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if ((dwOpenMode & PIPE_ACCESS_DUPLEX) == 0 || nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES ||
        (dwPipeMode & PIPE_NOWAIT) != 0 ||
        ((dwPipeMode & PIPE_READMODE_MESSAGE) != 0 && (dwPipeMode & PIPE_TYPE_MESSAGE) == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    um::PipeMode mode;
    mode.messages = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
    mode.readMessages = (dwPipeMode & PIPE_READMODE_MESSAGE) != 0;
    mode.maxInstances = nMaxInstances;
    auto& process = CurrentProcess();
    const std::string key = um::Key(lpName);
    const std::string folder = um::FolderOf(process);
    DWORD error = ERROR_SUCCESS;
    auto server = folder.empty() ? um::CreateMemoryPipe(key, mode, &error)
                                 : um::CreateSocketPipe(folder, key.substr(std::strlen(um::kPipePrefix)), mode, &error);
    if (!server) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return process.Insert(server);
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    auto server = um::FindPipeServer(hNamedPipe);
    if (!server) return FALSE;
    if (lpOverlapped != nullptr) return um::Result(ERROR_NOT_SUPPORTED);
    return um::Result(server->Connect());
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
    DWORD read = 0;
    const DWORD error = end->Read(static_cast<uint8_t*>(lpBuffer), nNumberOfBytesToRead, &read);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = read;
    return um::Result(error);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    auto end = um::FindPipeEnd(hFile, lpBuffer, nNumberOfBytesToWrite, lpOverlapped);
    if (!end) return FALSE;
    const DWORD error = end->Write(static_cast<const uint8_t*>(lpBuffer), nNumberOfBytesToWrite);
    if (error == ERROR_SUCCESS && lpNumberOfBytesWritten) *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    return um::Result(error);
}
