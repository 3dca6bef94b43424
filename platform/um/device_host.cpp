// The device host's server side. One thread accepts; each client has a
// reader thread (quick requests are answered there), a sender thread that
// writes every message to it in order (answers, completions, broadcasts,
// mappings, syncs), and a worker thread per request that may block (a
// synchronous device request, a wait). Requests name only the client's own
// handles, checked by its process's handle table, and buffers are staged in
// that process's user memory, so a client reaches nothing of another.
//
// Virtual time: the machine's loop (Run) moves the clock 1 ms at a time. A
// client is idle when every request taken off its socket has been answered or
// is parked in a kernel wait, and it has answered a Sync sent after the last
// message it was sent (its side answers once everything before is applied and
// its completion ports are waited on). The step waits until every client is
// idle, so a client's reaction to one millisecond lands before the next.
#include "platform/um/device_host.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/km/model.h"
#include "platform/um/host_protocol.h"

namespace um {

namespace {

using wire::Type;
using Clock = std::chrono::steady_clock;

constexpr km::Ticks kStep = km::kTicksPerMillisecond;

struct Outgoing {
    std::vector<uint8_t> bytes;
    int fd = -1;  // a descriptor passed with the message (not owned)
};

// One client must not take the host down: its requests that block (waits,
// synchronous device requests) each hold a thread, and what it does not read
// piles up in its queue. Beyond these it is refused, or disconnected.
constexpr int kMaxWorkersPerClient = 256;
constexpr size_t kMaxQueuedBytes = size_t(16) << 20;
constexpr size_t kMaxQueuedMessages = 65536;

struct Client {
    int fd = -1;
    pid_t pid = 0;
    std::function<void(const uint8_t*, size_t)> sink;  // instead of the socket (a session)
    std::atomic<km::Process*> process{nullptr};          // made by Hello; broadcasts read it
    std::atomic<bool> gone{false};

    std::mutex queueMutex;
    std::condition_variable queueReady;
    std::deque<Outgoing> queue;
    size_t queuedBytes = 0;
    bool closing = false;
    // Virtual time (under queueMutex): whether the client has been sent
    // anything since its last Sync, and the Syncs sent and answered.
    bool sentSinceSync = false;
    uint64_t syncSent = 0;
    uint64_t syncAnswered = 0;

    // Requests taken off the socket and not answered yet (and the end, while it runs).
    std::atomic<int> busy{0};
    bool lagging = false;  // left out of the wait for idleness (the machine's loop only)

    std::mutex workerMutex;
    std::condition_variable workersDone;
    int waits = 0;     // workers waiting on one of the process's events
    int requests = 0;  // workers sending a synchronous request

    void Send(const wire::Writer& message, int passFd = -1)
    {
        {
            std::lock_guard lock(queueMutex);
            if (closing) return;
            const size_t bytes = message.Data().size();
            if (queue.size() >= kMaxQueuedMessages || queuedBytes + bytes > kMaxQueuedBytes) {
                // It stopped reading: the connection ends, and with it the
                // client's process, as if it had gone.
                closing = true;
                queue.clear();
                queuedBytes = 0;
                if (fd >= 0) shutdown(fd, SHUT_RDWR);
            } else {
                queue.push_back({message.Data(), passFd});
                queuedBytes += bytes;
                sentSinceSync = true;
            }
        }
        queueReady.notify_one();
    }
    // Asks for a Sync when the client has been sent something since the last;
    // true when the last one is answered and nothing came after it.
    bool Synced()
    {
        std::lock_guard lock(queueMutex);
        if (sentSinceSync && !closing) {
            wire::Writer sync(Type::Sync, 0);
            sync.U64(++syncSent);
            queue.push_back({sync.Data(), -1});
            queuedBytes += sync.Data().size();
            sentSinceSync = false;
            queueReady.notify_one();
        }
        return !sentSinceSync && syncAnswered == syncSent;
    }
    void SenderLoop()
    {
        for (;;) {
            Outgoing message;
            {
                std::unique_lock lock(queueMutex);
                queueReady.wait(lock, [&] { return closing || !queue.empty(); });
                if (queue.empty()) return;
                message = std::move(queue.front());
                queue.pop_front();
                queuedBytes -= message.bytes.size();
            }
            if (sink) {
                sink(message.bytes.data(), message.bytes.size());
                continue;
            }
            // A client that stopped reading loses its messages, not the host.
            iovec part{message.bytes.data(), message.bytes.size()};
            msghdr header{};
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            if (message.fd >= 0) {
                header.msg_control = control;
                header.msg_controllen = sizeof control;
                cmsghdr* c = CMSG_FIRSTHDR(&header);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(c), &message.fd, sizeof(int));
            }
            sendmsg(fd, &header, MSG_NOSIGNAL);
        }
    }
};

// The client's memory, reached as the kernel reaches a process's user memory,
// and the window it reserved for views of kernel pages.
class PeerMemory final : public km::Process::RemoteMemory {
  public:
    PeerMemory(std::weak_ptr<Client> client, pid_t pid, uint64_t windowBase, uint64_t windowBytes)
        : client_(std::move(client)), pid_(pid), base_(windowBase), end_(windowBase + windowBytes)
    {
    }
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
    // First fit in the window; the Map goes out before the answer of the
    // request that maps, so the client applies it before it sees the address.
    bool MapView(int fd, uint64_t offset, size_t bytes, uint64_t* userAddress) override
    {
        auto client = client_.lock();
        if (!client || client->gone || bytes == 0 || bytes % wire::kPage != 0) return false;
        std::lock_guard lock(mutex_);
        uint64_t at = base_;
        for (auto& [start, length] : views_) {
            if (start - at >= bytes) break;
            at = start + length;
        }
        if (at + bytes > end_ || at + bytes < at) return false;
        views_[at] = bytes;
        wire::Writer map(Type::Map, 0);
        map.U64(at).U64(bytes).U64(offset);
        client->Send(map, fileSent_ ? -1 : fd);
        fileSent_ = true;
        *userAddress = at;
        return true;
    }
    void UnmapView(uint64_t userAddress, size_t bytes) override
    {
        std::lock_guard lock(mutex_);
        views_.erase(userAddress);
        if (auto client = client_.lock()) {
            wire::Writer unmap(Type::Unmap, 0);
            unmap.U64(userAddress).U64(bytes);
            client->Send(unmap);
        }
    }

  private:
    std::weak_ptr<Client> client_;
    pid_t pid_;
    uint64_t base_;
    uint64_t end_;
    std::mutex mutex_;
    std::map<uint64_t, uint64_t> views_;  // start -> bytes
    bool fileSent_ = false;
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

// A request the machine's loop answers.
struct LoopRequest {
    std::shared_ptr<Client> client;
    uint32_t id;
    Type type;
    uint32_t action;
    uint64_t milliseconds;
};

std::string Describe(const Client& client)
{
    const km::Process* process = client.process.load();
    return "client " + std::to_string(client.pid) + (process != nullptr ? " (" + process->Name() + ")" : "");
}

std::string Win32Path(const std::u16string& symbolicLink)
{
    std::string path = km::NarrowString(symbolicLink);
    if (path.rfind("\\??\\", 0) == 0) path = "\\\\?\\" + path.substr(4);
    return path;
}

}  // namespace

struct DeviceHost::State : std::enable_shared_from_this<DeviceHost::State> {
    State(km::Kernel& k, DeviceHostOptions o) : kernel(k), options(std::move(o)) {}
    km::Kernel& kernel;
    DeviceHostOptions options;
    km::Ticks lastMillisecond = kernel.Now();  // real time: where everyMillisecond last ran
    int listenFd = -1;
    std::string path;
    struct stat socketFile {};  // the file bind made, so that only it is removed
    std::thread acceptor;
    mutable std::mutex mutex;
    std::condition_variable clientsGone;
    std::vector<std::shared_ptr<Client>> clients;
    int interfaceListener = 0;
    int powerListener = 0;
    // The kernel's process list is not for several threads at once.
    std::mutex processMutex;

    // The machine's loop: its requests, the clock's course, a stop request.
    std::mutex loopMutex;
    std::condition_variable loopWake;
    std::deque<LoopRequest> loopRequests;
    std::vector<std::pair<LoopRequest, km::Ticks>> runs;  // Run requests and when they are done
    bool running = true;                                  // virtual time runs free
    km::Ticks runUntil = 0;
    bool stopRequested = false;
    std::atomic<uint64_t> idleTimeouts{0};
    Clock::time_point waitStart{};  // since when the loop waits for idle clients (the loop only)

    void Broadcast(const wire::Writer& message)
    {
        std::lock_guard lock(mutex);
        for (auto& client : clients) {
            if (client->process != nullptr) client->Send(message);
        }
    }
    void Wake()
    {
        { std::lock_guard lock(loopMutex); }
        loopWake.notify_all();
    }
    void Report(const std::string& text)
    {
        if (options.report) {
            options.report(text);
        } else {
            std::fprintf(stderr, "nodral host: %s\n", text.c_str());
        }
    }

    // Counts a request as running from the reader until it is answered or parked.
    struct Busy {
        Busy(State& s, Client& c) : state(s), client(c) { ++client.busy; }
        ~Busy()
        {
            --client.busy;
            state.Wake();
        }
        State& state;
        Client& client;
    };

    void Serve(const std::shared_ptr<Client>& client);
    void Handle(const std::shared_ptr<Client>& client, const uint8_t* data, size_t size);
    enum class Work { Wait, Request };
    // Runs `work` on a thread of its own; false (nothing run) when the client
    // has kMaxWorkersPerClient already or no thread can be made.
    bool Worker(const std::shared_ptr<Client>& client, Work kind, std::function<void()> work);
    void End(const std::shared_ptr<Client>& client);
    void EndSender(const std::shared_ptr<Client>& client, std::thread& sender);

    void RunLoopRequest(const LoopRequest& request);
    bool Idle(Client& client);
    bool WantStep();
    bool AllIdle();
    void Step();
    void StopListening();
};

std::string DeviceHostFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/nodral"
                                                  : "/tmp/nodral-" + std::to_string(getuid());
}

std::string DeviceHostPath(const std::string& machine)
{
    const char* configured = std::getenv("NODRAL_MACHINE");
    std::string name = configured != nullptr && *configured != '\0' ? configured : machine;
    if (name.find('/') != std::string::npos) return name;
    return DeviceHostFolder() + "/" + name;
}

DeviceHost::DeviceHost(km::Kernel& kernel, DeviceHostOptions options)
    : state_(std::make_shared<State>(kernel, std::move(options)))
{
    state_->running = !state_->options.startPaused;
    std::weak_ptr<State> weak = state_;
    state_->interfaceListener =
        kernel.AddInterfaceListener([weak](km::InterfaceEvent event, const km::DeviceInterfaceInfo& info) {
            auto state = weak.lock();
            if (!state) return;
            wire::Writer message(Type::InterfaceChanged, 0);
            message.U32(event == km::InterfaceEvent::Arrival ? 1 : 0).Guid(info.classGuid).Text(Win32Path(info.symbolicLink));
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

namespace {

// True when a process accepts connections at `address`: a running host.
bool SocketAnswers(const sockaddr_un& address)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder of the machine's named pipes. Every client has ended when the
// host stops, so whatever is left in it belongs to nobody.
void RemovePipeFolder(const std::string& folder)
{
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

bool DeviceHost::Listen(const std::string& path)
{
    auto& s = *state_;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path || s.listenFd >= 0) {
        errno = EINVAL;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        mkdir(folder.c_str(), 0700);  // the runtime folder is the user's alone
    }
    // Another host's socket is never taken over; a stale one (its host gone) is.
    if (SocketAnswers(address)) {
        errno = EADDRINUSE;
        return false;
    }
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
        stat(path.c_str(), &s.socketFile) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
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

void DeviceHost::State::StopListening()
{
    if (listenFd < 0) return;
    shutdown(listenFd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    close(listenFd);
    listenFd = -1;
    struct stat now {};
    if (stat(path.c_str(), &now) == 0 && SameFile(now, socketFile)) {
        unlink(path.c_str());
        RemovePipeFolder(path + ".pipes");
    }
}

void DeviceHost::Stop()
{
    auto& s = *state_;
    s.StopListening();
    std::unique_lock lock(s.mutex);
    for (auto& client : s.clients) {
        if (client->fd >= 0) shutdown(client->fd, SHUT_RDWR);
    }
    s.clientsGone.wait(lock, [&] { return s.clients.empty(); });
}

void DeviceHost::RequestStop()
{
    {
        std::lock_guard lock(state_->loopMutex);
        state_->stopRequested = true;
    }
    state_->loopWake.notify_all();
}

size_t DeviceHost::ClientCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->clients.size();
}

uint64_t DeviceHost::IdleTimeouts() const
{
    return state_->idleTimeouts.load();
}

// ---- the machine's loop ------------------------------------------------------------

void DeviceHost::Run()
{
    auto& s = *state_;
    bool ending = false;
    for (;;) {
        std::deque<LoopRequest> requests;
        {
            std::unique_lock lock(s.loopMutex);
            requests.swap(s.loopRequests);
            if (s.stopRequested && !ending) {
                ending = true;
                lock.unlock();
                // Clients end while the clock still runs: their handles' cleanup may need the device.
                s.StopListening();
                std::lock_guard clientsLock(s.mutex);
                for (auto& client : s.clients) {
                    if (client->fd >= 0) shutdown(client->fd, SHUT_RDWR);
                }
            }
        }
        for (auto& request : requests) s.RunLoopRequest(request);
        if (ending && ClientCount() == 0) break;
        if (s.options.virtualTime) {
            if (!s.WantStep()) {
                s.waitStart = {};
            } else if (s.AllIdle() && s.WantStep()) {
                s.waitStart = {};
                s.Step();
                continue;
            }
            // An answer or a request's end wakes the loop; a thread parking in the kernel does not.
            std::unique_lock lock(s.loopMutex);
            s.loopWake.wait_for(lock, std::chrono::microseconds(500));
            continue;
        }
        if (s.options.everyMillisecond) {
            std::this_thread::sleep_for(std::chrono::microseconds(250));
            for (km::Ticks now = s.kernel.Now(); now - s.lastMillisecond >= kStep; s.lastMillisecond += kStep) {
                s.options.everyMillisecond();
            }
            continue;
        }
        std::unique_lock lock(s.loopMutex);
        s.loopWake.wait_for(lock, std::chrono::milliseconds(ending ? 1 : 20));
    }
    // Run requests still waiting get their answer.
    std::lock_guard lock(s.loopMutex);
    for (auto& [request, until] : s.runs) {
        wire::Writer reply(Type::Reply, request.id);
        reply.I32(STATUS_CANCELLED).U64(0);
        request.client->Send(reply);
    }
    s.runs.clear();
}

void DeviceHost::State::RunLoopRequest(const LoopRequest& request)
{
    wire::Writer reply(Type::Reply, request.id);
    NTSTATUS status = STATUS_SUCCESS;
    if (request.type == Type::Machine) {
        switch (static_cast<wire::MachineAction>(request.action)) {
        case wire::MachineAction::PlugIn:
        case wire::MachineAction::Unplug: {
            auto& action =
                request.action == static_cast<uint32_t>(wire::MachineAction::PlugIn) ? options.plugIn : options.unplug;
            if (action) {
                action();
            } else {
                status = STATUS_NOT_SUPPORTED;
            }
            break;
        }
        case wire::MachineAction::Sleep:
        case wire::MachineAction::Resume: {
            const bool sleep = request.action == static_cast<uint32_t>(wire::MachineAction::Sleep);
            if (!kernel.Power().SetSystemState(sleep ? PowerSystemSleeping3 : PowerSystemWorking)) {
                status = STATUS_UNSUCCESSFUL;
            }
            break;
        }
        }
        reply.I32(status);
        request.client->Send(reply);
        return;
    }
    // Clock.
    const km::Ticks now = kernel.Now();
    std::lock_guard lock(loopMutex);
    switch (static_cast<wire::ClockCommand>(request.action)) {
    case wire::ClockCommand::Pause:
        running = false;
        runUntil = now;
        for (auto& [waiting, until] : runs) {
            wire::Writer cancelled(Type::Reply, waiting.id);
            cancelled.I32(STATUS_CANCELLED).U64(static_cast<uint64_t>(now / kStep));
            waiting.client->Send(cancelled);
        }
        runs.clear();
        break;
    case wire::ClockCommand::RunFree:
        running = true;
        break;
    case wire::ClockCommand::Run: {
        const km::Ticks until = now + static_cast<km::Ticks>(request.milliseconds) * kStep;
        runUntil = std::max(runUntil, until);
        runs.emplace_back(request, until);
        return;  // answered once run
    }
    }
    reply.I32(STATUS_SUCCESS).U64(static_cast<uint64_t>(now / kStep));
    request.client->Send(reply);
}

// Whether the clock should move now: it runs free or toward a Run's end; when
// it stands still, a client's synchronous request or end parked in the kernel
// still moves it, as a wait of the machine's own thread would.
bool DeviceHost::State::WantStep()
{
    {
        std::lock_guard lock(loopMutex);
        if (running || runUntil > kernel.Now()) return true;
    }
    std::lock_guard lock(mutex);
    for (auto& client : clients) {
        km::Process* process = client->process.load();
        int waiting;
        {
            std::lock_guard workers(client->workerMutex);
            waiting = client->waits;
        }
        const int busy = client->busy.load();
        if (process != nullptr && busy > waiting && static_cast<size_t>(busy) == process->BlockedThreads()) {
            return true;
        }
    }
    return false;
}

bool DeviceHost::State::Idle(Client& client)
{
    km::Process* process = client.process.load();
    const size_t parked = process != nullptr ? process->BlockedThreads() : 0;
    if (static_cast<size_t>(std::max(client.busy.load(), 0)) != parked) return false;
    if (client.gone || process == nullptr) return true;
    return client.Synced();
}

bool DeviceHost::State::AllIdle()
{
    std::vector<std::shared_ptr<Client>> all;
    {
        std::lock_guard lock(mutex);
        all = clients;
    }
    const auto now = Clock::now();
    if (waitStart == Clock::time_point{}) waitStart = now;
    const bool late = now - waitStart >= std::chrono::milliseconds(options.idleTimeoutMilliseconds);
    bool idle = true;
    for (auto& client : all) {
        if (Idle(*client)) {
            if (client->lagging) Report(Describe(*client) + " is idle again");
            client->lagging = false;
            continue;
        }
        if (client->lagging) continue;
        if (!late) {
            idle = false;
            continue;
        }
        client->lagging = true;
        ++idleTimeouts;
        Report(Describe(*client) + " not idle after " +
               std::to_string(options.idleTimeoutMilliseconds) + " ms; virtual time goes on without it");
    }
    return idle;
}

void DeviceHost::State::Step()
{
    kernel.AdvanceBy(kStep);
    if (options.everyMillisecond) options.everyMillisecond();
    const km::Ticks now = kernel.Now();
    std::lock_guard lock(loopMutex);
    for (auto it = runs.begin(); it != runs.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        wire::Writer reply(Type::Reply, it->first.id);
        reply.I32(STATUS_SUCCESS).U64(static_cast<uint64_t>(now / kStep));
        it->first.client->Send(reply);
        it = runs.erase(it);
    }
}

// ---- clients ----------------------------------------------------------------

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
    EndSender(client, sender);
    close(client->fd);
    {
        std::lock_guard lock(mutex);
        clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
    }
    clientsGone.notify_all();
    Wake();
}

void DeviceHost::State::EndSender(const std::shared_ptr<Client>& client, std::thread& sender)
{
    {
        std::lock_guard lock(client->queueMutex);
        client->closing = true;
    }
    client->queueReady.notify_all();
    sender.join();
}

// The client's process ends as a Windows process ends: requests cancelled,
// handles closed (cleanup and close reach the drivers), mappings released.
void DeviceHost::State::End(const std::shared_ptr<Client>& client)
{
    Busy ending(*this, *client);
    client->gone = true;
    {
        // What it asked of the machine's loop and has not seen done goes with it.
        std::lock_guard lock(loopMutex);
        auto its = [&](const LoopRequest& request) { return request.client == client; };
        loopRequests.erase(std::remove_if(loopRequests.begin(), loopRequests.end(), its), loopRequests.end());
        runs.erase(std::remove_if(runs.begin(), runs.end(), [&](const auto& run) { return its(run.first); }),
                   runs.end());
    }
    Wake();
    {
        // Waits are abandoned; the events they wait on go with the process.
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

bool DeviceHost::State::Worker(const std::shared_ptr<Client>& client, Work kind, std::function<void()> work)
{
    int Client::*count = kind == Work::Wait ? &Client::waits : &Client::requests;
    {
        std::lock_guard lock(client->workerMutex);
        if (client->waits + client->requests >= kMaxWorkersPerClient) return false;
        ++(*client.*count);
    }
    ++client->busy;
    auto finished = [state = shared_from_this(), client, count] {
        --client->busy;
        {
            std::lock_guard lock(client->workerMutex);
            --(*client.*count);
        }
        client->workersDone.notify_all();
        state->Wake();
    };
    try {
        std::thread([finished, work = std::move(work)] {
            work();
            finished();
        }).detach();
    } catch (const std::system_error&) {
        finished();
        return false;
    }
    return true;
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
    if (type != Type::Hello && process == nullptr) return refuse(STATUS_INVALID_DEVICE_STATE);
    // Answered (or parked) before the Busy ends: the machine's loop sees the request until then.
    std::optional<Busy> busy;
    if (type != Type::Hello && type != Type::Synced) busy.emplace(*this, *client);

    switch (type) {
    case Type::Hello: {
        std::string name = in.Text(256);
        const uint64_t base = in.U64();
        const uint64_t bytes = in.U64();
        const bool window = base != 0 || bytes != 0;
        if (!in.Done() || process != nullptr ||
            (window && (base % wire::kPage != 0 || bytes % wire::kPage != 0 || base == 0 || bytes == 0 ||
                        bytes > wire::kMaxWindow || base + bytes < base))) {
            return refuse(STATUS_INVALID_PARAMETER);
        }
        km::Process* made;
        {
            std::lock_guard lock(processMutex);
            made = &kernel.CreateProcess(name.empty() ? "pid " + std::to_string(client->pid) : name);
        }
        made->SetRemoteMemory(std::make_shared<PeerMemory>(client, client->pid, base, bytes));
        client->process = made;
        return refuse(0);
    }
    case Type::Synced: {
        const uint64_t sequence = in.U64();
        if (!in.Done()) return;
        {
            std::lock_guard lock(client->queueMutex);
            if (sequence <= client->syncSent) client->syncAnswered = std::max(client->syncAnswered, sequence);
        }
        Wake();
        return;
    }
    case Type::Machine:
    case Type::Clock: {
        const uint32_t action = in.U32();
        const uint64_t milliseconds = type == Type::Clock ? in.U64() : 0;
        const bool known = type == Type::Machine ? action >= static_cast<uint32_t>(wire::MachineAction::PlugIn) &&
                                                       action <= static_cast<uint32_t>(wire::MachineAction::Resume)
                                                 : action >= static_cast<uint32_t>(wire::ClockCommand::Pause) &&
                                                       action <= static_cast<uint32_t>(wire::ClockCommand::Run);
        if (!in.Done() || !known || milliseconds > wire::kMaxRunMilliseconds) return refuse(STATUS_INVALID_PARAMETER);
        if (type == Type::Clock && !options.virtualTime) return refuse(STATUS_NOT_SUPPORTED);
        {
            std::lock_guard lock(loopMutex);
            loopRequests.push_back({client, id, type, action, milliseconds});
        }
        loopWake.notify_all();
        return;
    }
    case Type::Pool: {
        const uint32_t tag = in.U32();
        const std::string driver = in.Text(256);
        if (!in.Done() || (tag != 0 && !driver.empty())) return refuse(STATUS_INVALID_PARAMETER);
        km::PoolUsage usage;
        if (tag != 0) {
            usage = kernel.PoolByTag(tag);
        } else if (!driver.empty()) {
            PDRIVER_OBJECT loaded = kernel.LoadedDriver(driver);
            if (loaded == nullptr) return refuse(STATUS_OBJECT_NAME_NOT_FOUND);
            usage = kernel.PoolOwnedBy(loaded);
        } else {
            usage = kernel.PoolTotal();
        }
        reply.I32(0).U64(usage.blocks).U64(usage.bytes);
        client->Send(reply);
        return;
    }
    case Type::Interfaces: {
        const bool hasClass = in.U32() != 0;
        const GUID classGuid = in.Guid();
        if (!in.Done()) return refuse(STATUS_INVALID_PARAMETER);
        auto interfaces = kernel.DeviceInterfaces(hasClass ? &classGuid : nullptr, true);
        reply.I32(0).U32(static_cast<uint32_t>(interfaces.size()));
        for (auto& info : interfaces) reply.Guid(info.classGuid).Text(Win32Path(info.symbolicLink));
        client->Send(reply);
        return;
    }
    case Type::KeyExists: {
        std::string path = in.Text();
        if (!in.Done()) return refuse(STATUS_INVALID_PARAMETER);
        reply.I32(0).U32(kernel.Registry().KeyExists(path) ? 1 : 0);
        client->Send(reply);
        return;
    }
    case Type::ReadValue: {
        std::string path = in.Text();
        uint32_t bytes = 0;
        const uint8_t* name = in.Bytes(&bytes, wire::kMaxText);
        if (!in.Done() || bytes % 2 != 0) return refuse(STATUS_INVALID_PARAMETER);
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
        if (!in.Done()) return refuse(STATUS_INVALID_PARAMETER);
        reply.I32(0).U64(static_cast<uint64_t>(kernel.Now() / km::kTicksPerMillisecond));
        client->Send(reply);
        return;
    case Type::Open: {
        std::string path = in.Text();
        if (!in.Done() || path.rfind("\\\\?\\", 0) != 0) return refuse(STATUS_INVALID_PARAMETER);
        HANDLE handle = nullptr;
        NTSTATUS status = process->OpenDevice(km::WideString("\\??\\" + path.substr(4)), &handle);
        reply.I32(status).U64(reinterpret_cast<uintptr_t>(handle));
        client->Send(reply);
        return;
    }
    case Type::Close: {
        const uint64_t handle = in.U64();
        if (!in.Done()) return refuse(STATUS_INVALID_PARAMETER);
        return refuse(process->CloseHandle(handleOf(handle)));
    }
    case Type::Control:
    case Type::ControlAsync: {
        const uint64_t asyncId = type == Type::ControlAsync ? in.U64() : 0;
        const uint64_t handle = in.U64();
        const uint64_t tag = type == Type::ControlAsync ? in.U64() : 0;
        const uint32_t code = in.U32();
        const uint32_t outputLength = in.U32();
        uint32_t inputLength = 0;
        const uint8_t* input = in.Bytes(&inputLength, wire::kMaxTransfer);
        if (!in.Done() || outputLength > wire::kMaxTransfer) return refuse(STATUS_INVALID_PARAMETER);
        // Embedded addresses are the client's; only buffered requests copy through the host.
        if ((code & 3) != METHOD_BUFFERED) return refuse(STATUS_NOT_SUPPORTED);
        // The staging buffer is the process's user memory while the request
        // runs; it belongs to the request, so it outlives the process if need be.
        const size_t staged = std::max<size_t>({inputLength, outputLength, 1});
        auto staging = std::make_shared<std::vector<uint8_t>>(staged, 0);
        if (inputLength) std::memcpy(staging->data(), input, inputLength);
        process->AddUserRange(staging->data(), staged);
        if (type == Type::Control) {
            const bool started = Worker(client, Work::Request,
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
            if (!started) {
                process->RemoveUserRange(staging->data());
                return refuse(STATUS_INSUFFICIENT_RESOURCES);
            }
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
            },
            tag);
        std::lock_guard lock(call->mutex);
        call->answered = true;
        reply.I32(0).U32(call->finished ? 1 : 0).I32(call->status).U64(call->information);
        reply.Bytes(call->output.data(), static_cast<uint32_t>(call->output.size()));
        client->Send(reply);  // queued before any Completion of this request
        return;
    }
    case Type::CancelIo: {
        const uint64_t handle = in.U64();
        const uint64_t tag = in.U64();
        if (!in.Done()) return refuse(STATUS_INVALID_PARAMETER);
        return refuse(process->CancelIo(handleOf(handle), tag));
    }
    case Type::CreateEvent: {
        const bool manual = in.U32() != 0;
        const bool initial = in.U32() != 0;
        if (!in.Done()) return refuse(STATUS_INVALID_PARAMETER);
        reply.I32(0).U64(reinterpret_cast<uintptr_t>(process->CreateEvent(manual, initial)));
        client->Send(reply);
        return;
    }
    case Type::IsFile:
    case Type::IsEvent:
    case Type::SetEvent:
    case Type::ResetEvent: {
        const uint64_t handle = in.U64();
        if (!in.Done()) return refuse(STATUS_INVALID_PARAMETER);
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
        // A negative time-out is INFINITE; a finite one fits a DWORD as on Windows.
        if (!in.Done() || milliseconds > int64_t{UINT32_MAX}) return refuse(STATUS_INVALID_PARAMETER);
        if (process->EventFromHandle(handleOf(handle)) == nullptr) {
            reply.I32(0).U32(0);
            client->Send(reply);
            return;
        }
        // The client's end abandons the wait.
        const bool started = Worker(client, Work::Wait, [client, process, handle, milliseconds, id, handleOf] {
            const km::Ticks timeout = milliseconds < 0 ? -1 : milliseconds * km::kTicksPerMillisecond;
            const bool signalled = process->WaitForEvent(handleOf(handle), timeout, &client->gone);
            wire::Writer answer(Type::Reply, id);
            answer.I32(0).U32(signalled ? 1 : 0);
            client->Send(answer);
        });
        if (!started) return refuse(STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    default:
        return refuse(STATUS_INVALID_PARAMETER);
    }
}

// ---- sessions without a socket -------------------------------------------------------

struct DeviceHost::Session::Impl {
    std::shared_ptr<State> state;
    std::shared_ptr<Client> client;
    std::thread sender;
};

std::unique_ptr<DeviceHost::Session> DeviceHost::OpenSession(int peer,
                                                             std::function<void(const uint8_t*, size_t)> sent)
{
    auto session = std::make_unique<Session>();
    session->impl = std::make_unique<Session::Impl>();
    auto& impl = *session->impl;
    impl.state = state_;
    impl.client = std::make_shared<Client>();
    impl.client->pid = peer;
    impl.client->sink = std::move(sent);
    impl.sender = std::thread([client = impl.client] { client->SenderLoop(); });
    return session;
}

void DeviceHost::Session::Handle(const uint8_t* data, size_t size)
{
    if (size <= wire::kMaxMessage) impl->state->Handle(impl->client, data, size);
}

DeviceHost::Session::~Session()
{
    impl->state->End(impl->client);
    impl->state->EndSender(impl->client, impl->sender);
}

}  // namespace um
