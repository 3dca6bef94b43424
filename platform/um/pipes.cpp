// Named pipes of the machine, shared by its processes. An instance is
// listening when created and again after ConnectNamedPipe; a client's
// CreateFileA takes a listening instance or fails with ERROR_PIPE_BUSY when
// every instance is taken (ERROR_FILE_NOT_FOUND when the name has none).
// Creating more instances than the first one allowed fails with
// ERROR_PIPE_BUSY. Blocking handles only; one lock for all pipes.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/um/runtime.h"

namespace um {
namespace {

enum class PipeState { Listening, Connected, ClientClosed, Disconnected, ServerClosed };

struct PipeInstance {
    std::string name;
    bool messages = false;     // written as messages (PIPE_TYPE_MESSAGE)
    bool readMessages = false; // the server reads messages
    PipeState state = PipeState::Listening;
    uint64_t connection = 0;   // the client that holds it, counted per instance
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

struct PipeServer : Object {
    std::shared_ptr<PipeInstance> instance;
    void OnClose() override
    {
        {
            std::lock_guard lock(P().mutex);
            instance->state = PipeState::ServerClosed;
            instance->toServer.clear();
            auto it = P().names.find(Key(instance->name.c_str()));
            if (it != P().names.end()) {
                auto& list = it->second.instances;
                list.erase(std::remove(list.begin(), list.end(), instance), list.end());
                if (list.empty()) P().names.erase(it);
            }
        }
        P().changed.notify_all();
    }
};

struct PipeClient : Object {
    std::shared_ptr<PipeInstance> instance;
    uint64_t connection = 0;
    // Still the client the instance serves.
    bool Current() const { return instance->connection == connection; }
    void OnClose() override
    {
        {
            std::lock_guard lock(P().mutex);
            if (Current() && instance->state == PipeState::Connected) instance->state = PipeState::ClientClosed;
        }
        P().changed.notify_all();
    }
};

// Reads from `queue` as the read mode says: bytes across writes, or one
// message (ERROR_MORE_DATA when it does not fit; the rest stays).
DWORD Take(std::deque<std::vector<uint8_t>>& queue, bool messages, uint8_t* buffer, DWORD size, DWORD* read)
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
        std::memcpy(buffer + *read, front.data(), n);
        *read += n;
        front.erase(front.begin(), front.begin() + n);
        if (front.empty()) queue.pop_front();
    }
    return ERROR_SUCCESS;
}

}  // namespace

// The pipe end `handle` names for ReadFile and WriteFile, which take no
// overlapped I/O here; FALSE with the last error set when it is none.
BOOL FindPipeEnd(HANDLE handle, const void* buffer, DWORD bytes, LPOVERLAPPED overlapped,
                 std::shared_ptr<PipeServer>* server, std::shared_ptr<PipeClient>* client)
{
    auto object = CurrentProcess().Find(handle);
    *server = std::dynamic_pointer_cast<PipeServer>(object);
    *client = std::dynamic_pointer_cast<PipeClient>(object);
    if (!*server && !*client) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped != nullptr || (buffer == nullptr && bytes > 0)) {
        SetLastError(overlapped != nullptr ? ERROR_NOT_SUPPORTED : ERROR_NOACCESS);
        return FALSE;
    }
    return TRUE;
}

bool IsPipeName(const char* name)
{
    return Key(name).rfind(kPipePrefix, 0) == 0;
}

HANDLE OpenPipeClient(Process& process, const char* name)
{
    std::shared_ptr<PipeInstance> instance;
    uint64_t connection = 0;
    {
        std::lock_guard lock(P().mutex);
        auto it = P().names.find(Key(name));
        if (it == P().names.end()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        for (auto& candidate : it->second.instances) {
            if (candidate->state == PipeState::Listening) {
                instance = candidate;
                break;
            }
        }
        if (!instance) {
            SetLastError(ERROR_PIPE_BUSY);
            return INVALID_HANDLE_VALUE;
        }
        instance->state = PipeState::Connected;
        connection = ++instance->connection;
        instance->toServer.clear();
        instance->toClient.clear();
    }
    P().changed.notify_all();
    auto client = std::make_shared<PipeClient>();
    client->instance = instance;
    client->connection = connection;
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
    auto instance = std::make_shared<um::PipeInstance>();
    instance->name = lpName;
    instance->messages = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
    instance->readMessages = (dwPipeMode & PIPE_READMODE_MESSAGE) != 0;
    {
        std::lock_guard lock(um::P().mutex);
        auto [it, created] = um::P().names.try_emplace(um::Key(lpName));
        um::PipeName& name = it->second;
        if (created) name.maxInstances = nMaxInstances;
        // The first instance sets the limit; later ones must not exceed it.
        if (!created && (name.instances.size() >= name.maxInstances || nMaxInstances != name.maxInstances)) {
            SetLastError(name.instances.size() >= name.maxInstances ? ERROR_PIPE_BUSY : ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        name.instances.push_back(instance);
    }
    auto server = std::make_shared<um::PipeServer>();
    server->instance = instance;
    return CurrentProcess().Insert(server);
}

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    auto server = CurrentProcess().FindAs<um::PipeServer>(hNamedPipe);
    if (!server) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpOverlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto& instance = *server->instance;
    std::unique_lock lock(um::P().mutex);
    switch (instance.state) {
    case um::PipeState::Connected:
        SetLastError(ERROR_PIPE_CONNECTED);
        return FALSE;
    case um::PipeState::ClientClosed:
        SetLastError(ERROR_NO_DATA);
        return FALSE;
    case um::PipeState::Disconnected:
        instance.state = um::PipeState::Listening;
        break;
    default:
        break;
    }
    um::P().changed.wait(lock, [&] { return instance.state != um::PipeState::Listening; });
    if (instance.state == um::PipeState::ServerClosed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe)
{
    auto server = CurrentProcess().FindAs<um::PipeServer>(hNamedPipe);
    if (!server) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard lock(um::P().mutex);
        auto& instance = *server->instance;
        instance.state = um::PipeState::Disconnected;
        ++instance.connection;  // the client's handle no longer reaches it
        instance.toServer.clear();
        instance.toClient.clear();
    }
    um::P().changed.notify_all();
    return TRUE;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    std::shared_ptr<um::PipeServer> server;
    std::shared_ptr<um::PipeClient> client;
    if (!um::FindPipeEnd(hFile, lpBuffer, nNumberOfBytesToRead, lpOverlapped, &server, &client)) return FALSE;
    auto& instance = server ? *server->instance : *client->instance;
    auto& queue = server ? instance.toServer : instance.toClient;
    const bool messages = server ? instance.readMessages : instance.messages;
    std::unique_lock lock(um::P().mutex);
    DWORD error = ERROR_SUCCESS;
    um::P().changed.wait(lock, [&] {
        if (!queue.empty()) return true;
        if (server) {
            switch (instance.state) {
            case um::PipeState::Listening: error = ERROR_PIPE_LISTENING; return true;
            case um::PipeState::Disconnected: error = ERROR_PIPE_NOT_CONNECTED; return true;
            case um::PipeState::ClientClosed: error = ERROR_BROKEN_PIPE; return true;
            case um::PipeState::ServerClosed: error = ERROR_INVALID_HANDLE; return true;
            case um::PipeState::Connected: return false;
            }
        }
        if (!client->Current()) {
            error = ERROR_PIPE_NOT_CONNECTED;
            return true;
        }
        if (instance.state == um::PipeState::ServerClosed) {
            error = ERROR_BROKEN_PIPE;
            return true;
        }
        return false;
    });
    if (queue.empty()) {
        SetLastError(error);
        return FALSE;
    }
    DWORD read = 0;
    error = um::Take(queue, messages, static_cast<uint8_t*>(lpBuffer), nNumberOfBytesToRead, &read);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = read;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    std::shared_ptr<um::PipeServer> server;
    std::shared_ptr<um::PipeClient> client;
    if (!um::FindPipeEnd(hFile, lpBuffer, nNumberOfBytesToWrite, lpOverlapped, &server, &client)) return FALSE;
    auto& instance = server ? *server->instance : *client->instance;
    {
        std::lock_guard lock(um::P().mutex);
        DWORD error = ERROR_SUCCESS;
        if (server && instance.state != um::PipeState::Connected) {
            error = instance.state == um::PipeState::ClientClosed ? ERROR_NO_DATA
                    : instance.state == um::PipeState::Listening  ? ERROR_PIPE_LISTENING
                                                                  : ERROR_PIPE_NOT_CONNECTED;
        } else if (client && !client->Current()) {
            error = ERROR_PIPE_NOT_CONNECTED;
        } else if (client && instance.state == um::PipeState::ServerClosed) {
            error = ERROR_NO_DATA;
        }
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
        auto* bytes = static_cast<const uint8_t*>(lpBuffer);
        (server ? instance.toClient : instance.toServer).emplace_back(bytes, bytes + nNumberOfBytesToWrite);
    }
    um::P().changed.notify_all();
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    return TRUE;
}
