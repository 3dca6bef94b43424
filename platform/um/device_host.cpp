// The device host's server side. One thread accepts; each client has a
// reader thread (quick requests are answered there), a sender thread that
// writes every message to it in order (answers, completions, broadcasts), and
// a worker thread per request that may block (a synchronous device request, a
// wait). Requests name only the client's own handles, checked by its process's
// handle table, and buffers are staged in that process's user memory, so a
// client reaches nothing of another.
#include "platform/um/device_host.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/km/model.h"
#include "platform/um/host_protocol.h"

namespace um {

namespace {

using wire::Type;

constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kStatusInvalidDeviceState = static_cast<NTSTATUS>(0xC0000184);
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BB);
constexpr km::Ticks kWaitSlice = 50 * km::kTicksPerMillisecond;

// The client's memory, reached as the kernel reaches a process's user memory.
class PeerMemory final : public km::Process::RemoteMemory {
  public:
    explicit PeerMemory(pid_t pid) : pid_(pid) {}
    bool Read(uint64_t address, void* to, size_t bytes) override
    {
        iovec local{to, bytes};
        iovec remote{reinterpret_cast<void*>(address), bytes};
        return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes);
    }
    bool Write(uint64_t address, const void* from, size_t bytes) override
    {
        iovec local{const_cast<void*>(from), bytes};
        iovec remote{reinterpret_cast<void*>(address), bytes};
        return process_vm_writev(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes);
    }

  private:
    pid_t pid_;
};

struct Client {
    int fd = -1;
    pid_t pid = 0;
    std::atomic<km::Process*> process{nullptr};  // made by Hello; broadcasts read it
    std::atomic<bool> gone{false};

    std::mutex queueMutex;
    std::condition_variable queueReady;
    std::deque<std::vector<uint8_t>> queue;
    bool closing = false;

    std::mutex workerMutex;
    std::condition_variable workersDone;
    int waits = 0;     // workers waiting on one of the process's events
    int requests = 0;  // workers sending a synchronous request

    void Send(const wire::Writer& message)
    {
        {
            std::lock_guard lock(queueMutex);
            if (closing) return;
            queue.push_back(message.Data());
        }
        queueReady.notify_one();
    }
    void SenderLoop()
    {
        for (;;) {
            std::vector<uint8_t> message;
            {
                std::unique_lock lock(queueMutex);
                queueReady.wait(lock, [&] { return closing || !queue.empty(); });
                if (queue.empty()) return;
                message = std::move(queue.front());
                queue.pop_front();
            }
            // A client that stopped reading loses its messages, not the host.
            send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        }
    }
};

// The state of one asynchronous request: its answer says whether it finished
// at once; a later finish goes out as a Completion after that answer.
struct AsyncCall {
    std::mutex mutex;
    bool answered = false;
    bool finished = false;
    NTSTATUS status = 0;
    uint64_t information = 0;
    std::vector<uint8_t> output;
};

}  // namespace

struct DeviceHost::State {
    explicit State(km::Kernel& k) : kernel(k) {}
    km::Kernel& kernel;
    int listenFd = -1;
    std::string path;
    std::thread acceptor;
    mutable std::mutex mutex;
    std::condition_variable clientsGone;
    std::vector<std::shared_ptr<Client>> clients;
    int interfaceListener = 0;
    int powerListener = 0;
    // The kernel's process list is not for several threads at once.
    std::mutex processMutex;

    void Broadcast(const wire::Writer& message)
    {
        std::lock_guard lock(mutex);
        for (auto& client : clients) {
            if (client->process != nullptr) client->Send(message);
        }
    }

    void Serve(const std::shared_ptr<Client>& client);
    void Handle(const std::shared_ptr<Client>& client, const uint8_t* data, size_t size);
    enum class Work { Wait, Request };
    void Worker(const std::shared_ptr<Client>& client, Work kind, std::function<void()> work);
    void End(const std::shared_ptr<Client>& client);
};

std::string DeviceHostPath(const std::string& machine)
{
    const char* configured = std::getenv("NODRAL_MACHINE");
    std::string name = configured != nullptr && *configured != '\0' ? configured : machine;
    if (name.find('/') != std::string::npos) return name;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/nodral"
                                                                : "/tmp/nodral-" + std::to_string(getuid());
    return folder + "/" + name;
}

DeviceHost::DeviceHost(km::Kernel& kernel) : state_(std::make_shared<State>(kernel))
{
    std::weak_ptr<State> weak = state_;
    state_->interfaceListener =
        kernel.AddInterfaceListener([weak](km::InterfaceEvent event, const km::DeviceInterfaceInfo& info) {
            auto state = weak.lock();
            if (!state) return;
            std::string path = km::NarrowString(info.symbolicLink);
            if (path.rfind("\\??\\", 0) == 0) path = "\\\\?\\" + path.substr(4);
            wire::Writer message(Type::InterfaceChanged, 0);
            message.U32(event == km::InterfaceEvent::Arrival ? 1 : 0).Guid(info.classGuid).Text(path);
            state->Broadcast(message);
        });
    state_->powerListener = kernel.Power().AddStateListener([weak](SYSTEM_POWER_STATE systemState) {
        auto state = weak.lock();
        if (!state) return;
        wire::Writer message(Type::Power, 0);
        message.U32(systemState == PowerSystemWorking ? 1 : 0);
        state->Broadcast(message);
    });
}

DeviceHost::~DeviceHost()
{
    Stop();
    state_->kernel.RemoveInterfaceListener(state_->interfaceListener);
    state_->kernel.Power().RemoveStateListener(state_->powerListener);
}

bool DeviceHost::Listen(const std::string& path)
{
    auto& s = *state_;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path || s.listenFd >= 0) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        mkdir(folder.c_str(), 0700);  // the runtime folder is the user's alone
    }
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return false;
    }
    chmod(path.c_str(), 0600);
    s.listenFd = fd;
    s.path = path;
    std::weak_ptr<State> weak = state_;
    s.acceptor = std::thread([weak, fd] {
        for (;;) {
            int clientFd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (clientFd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // the listening socket was shut down
            }
            auto state = weak.lock();
            if (!state) {
                close(clientFd);
                return;
            }
            ucred credentials{};
            socklen_t length = sizeof credentials;
            if (getsockopt(clientFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
                close(clientFd);
                continue;
            }
            auto client = std::make_shared<Client>();
            client->fd = clientFd;
            client->pid = credentials.pid;
            {
                std::lock_guard lock(state->mutex);
                state->clients.push_back(client);
            }
            std::thread([state, client] { state->Serve(client); }).detach();
        }
    });
    return true;
}

void DeviceHost::Stop()
{
    auto& s = *state_;
    if (s.listenFd >= 0) {
        shutdown(s.listenFd, SHUT_RDWR);
        if (s.acceptor.joinable()) s.acceptor.join();
        close(s.listenFd);
        s.listenFd = -1;
        unlink(s.path.c_str());
    }
    std::unique_lock lock(s.mutex);
    for (auto& client : s.clients) shutdown(client->fd, SHUT_RDWR);
    s.clientsGone.wait(lock, [&] { return s.clients.empty(); });
}

size_t DeviceHost::ClientCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->clients.size();
}

void DeviceHost::State::Serve(const std::shared_ptr<Client>& client)
{
    std::thread sender([client] { client->SenderLoop(); });
    std::vector<uint8_t> buffer(wire::kMaxMessage + 1);
    for (;;) {
        ssize_t size = recv(client->fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (size <= 0) break;
        if (static_cast<size_t>(size) > wire::kMaxMessage) break;  // an oversized message ends the connection
        Handle(client, buffer.data(), static_cast<size_t>(size));
    }
    End(client);
    {
        std::lock_guard lock(client->queueMutex);
        client->closing = true;
    }
    client->queueReady.notify_all();
    sender.join();
    close(client->fd);
    {
        std::lock_guard lock(mutex);
        clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
    }
    clientsGone.notify_all();
}

// The client's process ends as a Windows process ends: requests cancelled,
// handles closed (cleanup and close reach the drivers), memory released.
void DeviceHost::State::End(const std::shared_ptr<Client>& client)
{
    client->gone = true;
    {
        // Waits end within a slice; the events they wait on go with the process.
        std::unique_lock lock(client->workerMutex);
        client->workersDone.wait(lock, [&] { return client->waits == 0; });
    }
    // Requests still running are cancelled here.
    if (km::Process* process = client->process.load()) {
        std::lock_guard lock(processMutex);
        kernel.DestroyProcess(*process);
    }
    std::unique_lock lock(client->workerMutex);
    client->workersDone.wait(lock, [&] { return client->requests == 0; });
}

void DeviceHost::State::Worker(const std::shared_ptr<Client>& client, Work kind, std::function<void()> work)
{
    int Client::*count = kind == Work::Wait ? &Client::waits : &Client::requests;
    {
        std::lock_guard lock(client->workerMutex);
        ++(*client.*count);
    }
    std::thread([client, count, work = std::move(work)] {
        work();
        {
            std::lock_guard lock(client->workerMutex);
            --(*client.*count);
        }
        client->workersDone.notify_all();
    }).detach();
}

void DeviceHost::State::Handle(const std::shared_ptr<Client>& client, const uint8_t* data, size_t size)
{
    wire::Reader in(data, size);
    const auto type = static_cast<Type>(in.U32());
    const uint32_t id = in.U32();
    if (!in.Ok()) return;
    wire::Writer reply(Type::Reply, id);
    km::Process* process = client->process;
    auto handleOf = [](uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); };
    auto refuse = [&](NTSTATUS status) {
        reply.I32(status);
        client->Send(reply);
    };
    if (type != Type::Hello && process == nullptr) return refuse(kStatusInvalidDeviceState);

    switch (type) {
    case Type::Hello: {
        std::string name = in.Text(256);
        if (!in.Done() || process != nullptr) return refuse(kStatusInvalidParameter);
        km::Process* made;
        {
            std::lock_guard lock(processMutex);
            made = &kernel.CreateProcess(name.empty() ? "pid " + std::to_string(client->pid) : name);
        }
        made->SetRemoteMemory(std::make_shared<PeerMemory>(client->pid));
        client->process = made;
        return refuse(0);
    }
    case Type::Interfaces: {
        const bool hasClass = in.U32() != 0;
        const GUID classGuid = in.Guid();
        if (!in.Done()) return refuse(kStatusInvalidParameter);
        auto interfaces = kernel.DeviceInterfaces(hasClass ? &classGuid : nullptr, true);
        reply.I32(0).U32(static_cast<uint32_t>(interfaces.size()));
        for (auto& info : interfaces) {
            std::string path = km::NarrowString(info.symbolicLink);
            if (path.rfind("\\??\\", 0) == 0) path = "\\\\?\\" + path.substr(4);
            reply.Guid(info.classGuid).Text(path);
        }
        client->Send(reply);
        return;
    }
    case Type::KeyExists: {
        std::string path = in.Text();
        if (!in.Done()) return refuse(kStatusInvalidParameter);
        reply.I32(0).U32(kernel.Registry().KeyExists(path) ? 1 : 0);
        client->Send(reply);
        return;
    }
    case Type::ReadValue: {
        std::string path = in.Text();
        uint32_t bytes = 0;
        const uint8_t* name = in.Bytes(&bytes, wire::kMaxText);
        if (!in.Done() || bytes % 2 != 0) return refuse(kStatusInvalidParameter);
        std::u16string valueName(bytes / 2, u'\0');
        if (bytes) std::memcpy(valueName.data(), name, bytes);
        km::RegistryValue value;
        const bool found = kernel.Registry().GetValue(path, valueName, &value);
        const uint32_t length = static_cast<uint32_t>(std::min<size_t>(value.data.size(), wire::kMaxTransfer));
        reply.I32(0).U32(found ? 1 : 0).U32(value.type).Bytes(value.data.data(), found ? length : 0);
        client->Send(reply);
        return;
    }
    case Type::Now:
        if (!in.Done()) return refuse(kStatusInvalidParameter);
        reply.I32(0).U64(static_cast<uint64_t>(kernel.Now() / km::kTicksPerMillisecond));
        client->Send(reply);
        return;
    case Type::Open: {
        std::string path = in.Text();
        if (!in.Done() || path.rfind("\\\\?\\", 0) != 0) return refuse(kStatusInvalidParameter);
        HANDLE handle = nullptr;
        NTSTATUS status = process->OpenDevice(km::WideString("\\??\\" + path.substr(4)), &handle);
        reply.I32(status).U64(reinterpret_cast<uintptr_t>(handle));
        client->Send(reply);
        return;
    }
    case Type::Close: {
        const uint64_t handle = in.U64();
        if (!in.Done()) return refuse(kStatusInvalidParameter);
        return refuse(process->CloseHandle(handleOf(handle)));
    }
    case Type::Control:
    case Type::ControlAsync: {
        const uint64_t asyncId = type == Type::ControlAsync ? in.U64() : 0;
        const uint64_t handle = in.U64();
        const uint32_t code = in.U32();
        const uint32_t outputLength = in.U32();
        uint32_t inputLength = 0;
        const uint8_t* input = in.Bytes(&inputLength, wire::kMaxTransfer);
        if (!in.Done() || outputLength > wire::kMaxTransfer) return refuse(kStatusInvalidParameter);
        // Embedded addresses are the client's; only buffered requests copy through the host.
        if ((code & 3) != METHOD_BUFFERED) return refuse(kStatusNotSupported);
        // The staging buffer is the process's user memory while the request
        // runs; it belongs to the request, so it outlives the process if need be.
        const size_t staged = std::max<size_t>({inputLength, outputLength, 1});
        auto staging = std::make_shared<std::vector<uint8_t>>(staged, 0);
        if (inputLength) std::memcpy(staging->data(), input, inputLength);
        process->AddUserRange(staging->data(), staged);
        if (type == Type::Control) {
            Worker(client, Work::Request,
                   [client, process, handle, code, staging, inputLength, outputLength, id, handleOf] {
                       ULONG_PTR information = 0;
                       NTSTATUS status = process->DeviceIoControl(handleOf(handle), code, staging->data(),
                                                                  inputLength, staging->data(), outputLength,
                                                                  &information);
                       process->RemoveUserRange(staging->data());
                       const uint32_t back =
                           NT_ERROR(status) ? 0
                                            : static_cast<uint32_t>(std::min<uint64_t>(information, outputLength));
                       wire::Writer answer(Type::Reply, id);
                       answer.I32(status).U64(information).Bytes(staging->data(), back);
                       client->Send(answer);
                   });
            return;
        }
        auto call = std::make_shared<AsyncCall>();
        process->DeviceIoControlAsync(
            handleOf(handle), code, staging->data(), inputLength, staging->data(), outputLength,
            [client, process, call, staging, outputLength, asyncId](NTSTATUS status, ULONG_PTR information) {
                std::vector<uint8_t> output;
                if (!NT_ERROR(status)) {
                    output.assign(staging->begin(), staging->begin() + std::min<uint64_t>(information, outputLength));
                }
                process->RemoveUserRange(staging->data());
                std::lock_guard lock(call->mutex);
                if (!call->answered) {
                    call->finished = true;
                    call->status = status;
                    call->information = information;
                    call->output = std::move(output);
                    return;
                }
                wire::Writer completion(Type::Completion, 0);
                completion.U64(asyncId).I32(status).U64(information).Bytes(output.data(),
                                                                            static_cast<uint32_t>(output.size()));
                client->Send(completion);
            });
        std::lock_guard lock(call->mutex);
        call->answered = true;
        reply.I32(0).U32(call->finished ? 1 : 0).I32(call->status).U64(call->information);
        reply.Bytes(call->output.data(), static_cast<uint32_t>(call->output.size()));
        client->Send(reply);  // queued before any Completion of this request
        return;
    }
    case Type::CancelIo: {
        const uint64_t handle = in.U64();
        if (!in.Done()) return refuse(kStatusInvalidParameter);
        process->CancelIo(handleOf(handle));
        return refuse(0);
    }
    case Type::CreateEvent: {
        const bool manual = in.U32() != 0;
        const bool initial = in.U32() != 0;
        if (!in.Done()) return refuse(kStatusInvalidParameter);
        reply.I32(0).U64(reinterpret_cast<uintptr_t>(process->CreateEvent(manual, initial)));
        client->Send(reply);
        return;
    }
    case Type::IsFile:
    case Type::IsEvent:
    case Type::SetEvent:
    case Type::ResetEvent: {
        const uint64_t handle = in.U64();
        if (!in.Done()) return refuse(kStatusInvalidParameter);
        PKEVENT event = process->EventFromHandle(handleOf(handle));
        bool answer = event != nullptr;
        if (type == Type::IsFile) {
            answer = handle != 0 && event == nullptr;
        } else if (type == Type::SetEvent && event != nullptr) {
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        } else if (type == Type::ResetEvent && event != nullptr) {
            KeClearEvent(event);
        }
        reply.I32(0).U32(answer ? 1 : 0);
        client->Send(reply);
        return;
    }
    case Type::Wait: {
        const uint64_t handle = in.U64();
        const int64_t milliseconds = in.I64();
        if (!in.Done()) return refuse(kStatusInvalidParameter);
        if (process->EventFromHandle(handleOf(handle)) == nullptr) {
            reply.I32(0).U32(0);
            client->Send(reply);
            return;
        }
        // In slices, so that a client that goes away does not leave a wait behind.
        Worker(client, Work::Wait, [client, process, handle, milliseconds, id, handleOf] {
            km::Ticks left = milliseconds < 0 ? -1 : milliseconds * km::kTicksPerMillisecond;
            bool signalled = false;
            while (!client->gone && !signalled && left != 0) {
                const km::Ticks slice = left < 0 ? kWaitSlice : std::min(left, kWaitSlice);
                signalled = process->WaitForEvent(handleOf(handle), slice);
                if (left > 0) left -= slice;
            }
            wire::Writer answer(Type::Reply, id);
            answer.I32(0).U32(signalled ? 1 : 0);
            client->Send(answer);
        });
        return;
    }
    default:
        return refuse(kStatusInvalidParameter);
    }
}

}  // namespace um
