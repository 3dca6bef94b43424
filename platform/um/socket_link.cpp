// The client side of the device host's protocol. A connection has one reader
// thread: it hands each Reply to the caller waiting for its id and runs
// completions and broadcasts itself. When the host goes away every waiting
// call fails with STATUS_DEVICE_NOT_CONNECTED and every request in flight
// completes with it.
#include "platform/um/socket_link.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/um/host_protocol.h"

namespace um {

namespace {
using wire::Type;
constexpr Status kNotConnected = static_cast<Status>(0xC000009D);
constexpr Status kInvalidParameter = static_cast<Status>(0xC000000D);
// Address space each process reserves for views of kernel pages.
constexpr uint64_t kWindowBytes = uint64_t{256} << 20;
}  // namespace

// One SOCK_SEQPACKET connection to the host, where each packet is one whole message. sendMutex
// keeps packets from different threads apart. mutex guards replies, ids, broken, asyncs and the
// sync state. eventMutex guards only the callbacks.
struct SocketLink::Connection {
    int fd = -1;
    std::thread reader;
    std::mutex sendMutex;
    std::mutex mutex;
    std::condition_variable answered;
    // Reply bodies keyed by request id. The reader thread stores them, and the Call waiting for
    // that id removes its own.
    std::map<uint32_t, std::vector<uint8_t>> replies;
    uint32_t nextId = 1;
    // Set once, when the reader stops or the destructor runs, and never cleared. It wakes every
    // waiter.
    bool broken = false;
    struct Async {
        void* output;
        uint32_t outputLength;
        LinkProcess::Done done;
    };
    // Requests whose completion has not been delivered yet, keyed by a local id. Whichever path
    // erases an entry calls its done: Complete, the inline path in ControlAsync, or the reader on
    // disconnect. So each done runs once.
    std::map<uint64_t, Async> asyncs;
    uint64_t nextAsync = 1;
    std::mutex eventMutex;
    LinkEvents events;

    // Views of kernel pages: the reserved window and the pool's memory file.
    uint8_t* window = nullptr;
    uint64_t windowBytes = 0;
    int poolFd = -1;

    // Sync answers: the latest Sync to answer once the process is idle.
    std::function<bool()> idleProbe;  // under mutex
    std::thread syncer;
    std::condition_variable syncWanted;
    uint64_t syncPending = 0;  // under mutex

    // The reader starts before Hello is sent because Call waits for a reply that only the reader
    // delivers. Returning null drops the last reference, and the destructor joins the reader
    // before its raw pointer can dangle.
    static std::shared_ptr<Connection> Open(const std::string& path, const std::string& name, bool withWindow)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path needs room for its terminating null in sun_path. A path as long as sun_path is
        // refused.
        if (path.size() >= sizeof address.sun_path) return nullptr;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return nullptr;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        if (withWindow) {
            // Address space only: pages come when the host maps kernel memory here.
            void* reserved = mmap(nullptr, kWindowBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (reserved != MAP_FAILED) {
                connection->window = static_cast<uint8_t*>(reserved);
                connection->windowBytes = kWindowBytes;
            }
        }
        connection->reader = std::thread([raw = connection.get()] { raw->ReadLoop(); });
        std::vector<uint8_t> reply;
        uint32_t id = connection->NewId();
        wire::Writer hello(Type::Hello, id);
        // Hello carries the name cut to 256 characters, then the window's address and size. Both
        // are zero when no window was reserved.
        hello.Text(name.substr(0, 256)).U64(reinterpret_cast<uintptr_t>(connection->window)).U64(connection->windowBytes);
        if (!connection->Call(hello, id, &reply) || Status0(reply) != 0) return nullptr;
        return connection;
    }

    // shutdown wakes the reader's recvmsg so that join returns. broken then stops the syncer. The
    // descriptor is closed and the window unmapped only after both threads are gone. A
    // default-built Connection has none of these, so nothing is released.
    ~Connection()
    {
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        {
            std::lock_guard lock(mutex);
            broken = true;
        }
        syncWanted.notify_all();
        if (syncer.joinable()) syncer.join();
        if (fd >= 0) close(fd);
        if (window != nullptr) munmap(window, windowBytes);
        if (poolFd >= 0) close(poolFd);
    }

    static Status Status0(const std::vector<uint8_t>& reply)
    {
        wire::Reader in(reply.data(), reply.size());
        return in.I32();
    }

    uint32_t NewId()
    {
        std::lock_guard lock(mutex);
        return nextId++;
    }

    // A partial send counts as a failure. MSG_NOSIGNAL turns a closed peer into an error instead
    // of SIGPIPE.
    bool Post(const wire::Writer& message)
    {
        std::lock_guard lock(sendMutex);
        const auto& data = message.Data();
        return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }

    // Sends a request and waits for its reply (the fields after the header).
    bool Call(const wire::Writer& request, uint32_t id, std::vector<uint8_t>* reply)
    {
        if (!Post(request)) return false;
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return broken || replies.count(id) != 0; });
        auto it = replies.find(id);
        if (it == replies.end()) return false;
        *reply = std::move(it->second);
        replies.erase(it);
        return true;
    }

    // A view inside the window: [address, address + bytes) whole pages.
    bool InWindow(uint64_t address, uint64_t bytes) const
    {
        const auto base = reinterpret_cast<uintptr_t>(window);
        return window != nullptr && bytes != 0 && address % wire::kPage == 0 && bytes % wire::kPage == 0 &&
               address >= base && bytes <= windowBytes && address - base <= windowBytes - bytes;
    }

    // Messages the host sends unasked about the process's memory and time.
    bool Apply(Type type, wire::Reader& in)
    {
        if (type == Type::Map || type == Type::Unmap) {
            const uint64_t address = in.U64();
            const uint64_t bytes = in.U64();
            const uint64_t offset = type == Type::Map ? in.U64() : 0;
            if (!in.Done() || !InWindow(address, bytes)) return false;
            void* at = reinterpret_cast<void*>(address);
            if (type == Type::Map) {
                if (poolFd < 0) return false;
                return mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, poolFd,
                            static_cast<off_t>(offset)) != MAP_FAILED;
            }
            // The reservation goes back in place of the view.
            return mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) !=
                   MAP_FAILED;
        }
        // Sync: everything before it is applied; answered once the process is idle too.
        const uint64_t sequence = in.U64();
        if (!in.Done()) return false;
        std::unique_lock lock(mutex);
        if (!idleProbe) {
            lock.unlock();
            return Post(wire::Writer(Type::Synced, 0).U64(sequence));
        }
        // If a second Sync arrives before the syncer has taken the first, only the newer sequence
        // is answered. The syncer thread is started on the first Sync that needs it.
        syncPending = sequence;
        if (!syncer.joinable()) syncer = std::thread([this] { SyncLoop(); });
        lock.unlock();
        syncWanted.notify_one();
        return true;
    }

    // The probe is copied and the mutex released while probing, so the reader and callers keep
    // going. The probe is checked every 20 µs, with broken checked in between. Pending is cleared
    // only if no newer sequence arrived during the wait; otherwise the loop answers that one next.
    void SyncLoop()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            syncWanted.wait(lock, [&] { return broken || syncPending != 0; });
            if (broken) return;
            const uint64_t sequence = syncPending;
            auto probe = idleProbe;
            lock.unlock();
            while (probe && !probe()) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                std::lock_guard check(mutex);
                if (broken) return;
            }
            Post(wire::Writer(Type::Synced, 0).U64(sequence));
            lock.lock();
            if (syncPending == sequence) syncPending = 0;
        }
    }

    // One packet and the descriptor it carried (-1: none).
    ssize_t Receive(std::vector<uint8_t>& buffer, int* passed)
    {
        *passed = -1;
        iovec part{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t size = recvmsg(fd, &header, MSG_TRUNC | MSG_CMSG_CLOEXEC);
        for (cmsghdr* c = size >= 0 ? CMSG_FIRSTHDR(&header) : nullptr; c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int each;
                std::memcpy(&each, CMSG_DATA(c) + i * sizeof(int), sizeof each);
                if (*passed < 0) {
                    *passed = each;
                } else {
                    close(each);
                }
            }
        }
        return size;
    }

    void ReadLoop()
    {
        // The buffer is one byte larger than the largest message, so any reported size above
        // kMaxMessage means an oversized packet.
        std::vector<uint8_t> buffer(wire::kMaxMessage + 1);
        for (;;) {
            int passed = -1;
            ssize_t size = Receive(buffer, &passed);
            // The pool's memory file comes once, with the first Map; anything else passed is closed.
            if (passed >= 0 && (poolFd >= 0 || window == nullptr)) {
                close(passed);
            } else if (passed >= 0) {
                poolFd = passed;
            }
            // Zero means the host closed the connection. A negative size covers errors, including
            // the shutdown done by the destructor. Either case, or an oversized packet, ends the
            // loop as a lost link.
            if (size <= 0 || static_cast<size_t>(size) > wire::kMaxMessage) break;
            wire::Reader in(buffer.data(), static_cast<size_t>(size));
            const auto type = static_cast<Type>(in.U32());
            const uint32_t id = in.U32();
            // The header is the type and the id, 8 bytes. Replies are stored without it, so
            // Status0 reads the status first.
            const size_t header = 8;
            if (!in.Ok()) break;
            if (type == Type::Reply) {
                {
                    std::lock_guard lock(mutex);
                    replies[id].assign(buffer.begin() + header, buffer.begin() + size);
                }
                answered.notify_all();
            } else if (type == Type::Completion) {
                const uint64_t asyncId = in.U64();
                const Status status = in.I32();
                const uint64_t information = in.U64();
                uint32_t bytes = 0;
                const uint8_t* output = in.Bytes(&bytes, wire::kMaxTransfer);
                if (!in.Done()) break;
                Complete(asyncId, status, information, output, bytes);
            } else if (type == Type::InterfaceChanged || type == Type::Power) {
                // Callbacks are copied under eventMutex and run without it, so a callback may call
                // Subscribe or Unsubscribe. They run on this reader thread, so a callback must not
                // make a request on this connection: only this thread could deliver its reply.
                LinkEvents copy;
                {
                    std::lock_guard lock(eventMutex);
                    copy = events;
                }
                if (type == Type::Power) {
                    const bool resumed = in.U32() != 0;
                    if (in.Done() && copy.systemPower) copy.systemPower(resumed);
                } else {
                    const bool arrival = in.U32() != 0;
                    InterfaceRecord record{in.Guid(), in.Text()};
                    if (in.Done() && copy.interfaceChanged) copy.interfaceChanged(arrival, record);
                }
            } else if (type == Type::Map || type == Type::Unmap || type == Type::Sync) {
                // A view the process cannot take would leave the driver's address unbacked: the link is lost.
                if (!Apply(type, in)) break;
            }
        }
        // The pending requests are taken out under the lock. Waiters are woken, then each done
        // runs outside the lock with information 0, so a callback may take mutex itself.
        std::map<uint64_t, Async> left;
        {
            std::lock_guard lock(mutex);
            broken = true;
            left.swap(asyncs);
        }
        answered.notify_all();
        syncWanted.notify_all();
        for (auto& [asyncId, async] : left) async.done(kNotConnected, 0);
    }

    // An unknown id is ignored, because the inline path in ControlAsync or the disconnect path has
    // already handled it. Output is cut to outputLength, and the caller's buffer must stay valid
    // until done runs, here on the reader thread.
    void Complete(uint64_t asyncId, Status status, uint64_t information, const uint8_t* output, uint32_t bytes)
    {
        Async async;
        {
            std::lock_guard lock(mutex);
            auto it = asyncs.find(asyncId);
            if (it == asyncs.end()) return;
            async = std::move(it->second);
            asyncs.erase(it);
        }
        if (bytes) std::memcpy(async.output, output, std::min(bytes, async.outputLength));
        async.done(status, information);
    }
};

namespace {

// One request and its reply: empty when the host is gone.
template <typename Build>
std::vector<uint8_t> Ask(SocketLink::Connection& connection, Type type, Build build)
{
    const uint32_t id = connection.NewId();
    wire::Writer request(type, id);
    build(request);
    std::vector<uint8_t> reply;
    if (!connection.Call(request, id, &reply)) reply.clear();
    return reply;
}

// One per process, each with its own connection and window. Every call is a blocking round trip
// except ControlAsync, whose done may run later on the reader thread.
class SocketProcess final : public LinkProcess {
  public:
    explicit SocketProcess(std::shared_ptr<SocketLink::Connection> connection) : c_(std::move(connection)) {}

    Status Open(const std::string& path, KernelHandle* handle) override
    {
        *handle = 0;
        if (path.size() > wire::kMaxText) return kInvalidParameter;
        // The host names interfaces in Win32 form.
        const std::string win32 = path.rfind("\\??\\", 0) == 0 ? "\\\\?\\" + path.substr(4) : path;
        auto reply = Ask(*c_, Type::Open, [&](wire::Writer& w) { w.Text(win32); });
        wire::Reader in(reply.data(), reply.size());
        const Status status = in.I32();
        const KernelHandle opened = in.U64();
        // If the status and the handle do not both parse, the host counts as lost and the handle
        // stays 0.
        if (!in.Ok()) return kNotConnected;
        *handle = opened;
        return status;
    }
    Status Close(KernelHandle handle) override
    {
        return Simple(Ask(*c_, Type::Close, [&](wire::Writer& w) { w.U64(handle); }));
    }
    Status Control(KernelHandle handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                   uint32_t outputLength, uint64_t* information) override
    {
        if (information) *information = 0;
        // Oversized buffers are refused before anything is sent.
        if (inputLength > wire::kMaxTransfer || outputLength > wire::kMaxTransfer) return kInvalidParameter;
        auto reply = Ask(*c_, Type::Control, [&](wire::Writer& w) {
            w.U64(handle).U32(code).U32(outputLength).Bytes(input, inputLength);
        });
        wire::Reader in(reply.data(), reply.size());
        const Status status = in.I32();
        const uint64_t done = in.U64();
        uint32_t bytes = 0;
        const uint8_t* data = in.Bytes(&bytes, wire::kMaxTransfer);
        // A failing status with nothing after it is the host's refusal and is returned as it is.
        // Extra bytes, or a short reply whose status reads as success, count as a lost host.
        if (!in.Done()) return in.Ok() || status == 0 ? kNotConnected : status;
        if (bytes) std::memcpy(output, data, std::min(bytes, outputLength));
        if (information) *information = done;
        return status;
    }
    void ControlAsync(KernelHandle handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                      uint32_t outputLength, uint64_t tag, Done done) override
    {
        // A size error calls done at once, on the caller's thread.
        if (inputLength > wire::kMaxTransfer || outputLength > wire::kMaxTransfer) return done(kInvalidParameter, 0);
        uint64_t asyncId;
        {
            std::lock_guard lock(c_->mutex);
            asyncId = c_->nextAsync++;
            c_->asyncs[asyncId] = SocketLink::Connection::Async{output, outputLength, done};
        }
        auto reply = Ask(*c_, Type::ControlAsync, [&](wire::Writer& w) {
            w.U64(asyncId).U64(handle).U64(tag).U32(code).U32(outputLength).Bytes(input, inputLength);
        });
        wire::Reader in(reply.data(), reply.size());
        in.I32();
        const bool finished = in.U32() != 0;
        const Status status = in.I32();
        const uint64_t information = in.U64();
        uint32_t bytes = 0;
        const uint8_t* data = in.Bytes(&bytes, wire::kMaxTransfer);
        // Once the request has finished, or the reply is unreadable, the entry is removed here. If
        // it is already gone, the disconnect path has called done.
        if (in.Done() && !finished) return;  // its Completion comes later
        bool mine;
        {
            std::lock_guard lock(c_->mutex);
            mine = c_->asyncs.erase(asyncId) != 0;  // otherwise the lost connection completed it
        }
        if (!mine) return;
        if (!in.Done()) return done(kNotConnected, 0);
        if (bytes) std::memcpy(output, data, std::min(bytes, outputLength));
        done(status, information);
    }
    Status CancelIo(KernelHandle handle, uint64_t tag) override
    {
        return Simple(Ask(*c_, Type::CancelIo, [&](wire::Writer& w) { w.U64(handle).U64(tag); }));
    }
    bool IsFile(KernelHandle handle) override { return Flag(Type::IsFile, handle); }
    KernelHandle CreateEvent(bool manualReset, bool initialState) override
    {
        auto reply = Ask(*c_, Type::CreateEvent,
                         [&](wire::Writer& w) { w.U32(manualReset ? 1 : 0).U32(initialState ? 1 : 0); });
        wire::Reader in(reply.data(), reply.size());
        in.I32();
        const KernelHandle handle = in.U64();
        return in.Done() ? handle : 0;
    }
    bool IsEvent(KernelHandle handle) override { return Flag(Type::IsEvent, handle); }
    bool SetEvent(KernelHandle handle) override { return Flag(Type::SetEvent, handle); }
    bool ResetEvent(KernelHandle handle) override { return Flag(Type::ResetEvent, handle); }
    bool Wait(KernelHandle handle, int64_t timeoutMilliseconds) override
    {
        auto reply = Ask(*c_, Type::Wait, [&](wire::Writer& w) { w.U64(handle).I64(timeoutMilliseconds); });
        return Answer(reply);
    }
    // The probe takes effect at the next Sync. An empty probe makes the reader answer Syncs at
    // once.
    void SetIdleProbe(std::function<bool()> probe) override
    {
        std::lock_guard lock(c_->mutex);
        c_->idleProbe = std::move(probe);
    }

  private:
    // For status-only replies. Any missing or extra bytes count as a lost host.
    static Status Simple(const std::vector<uint8_t>& reply)
    {
        wire::Reader in(reply.data(), reply.size());
        const Status status = in.I32();
        return in.Done() ? status : kNotConnected;
    }
    // A status followed by a flag; the status is ignored. False covers both a negative answer and
    // a lost host.
    static bool Answer(const std::vector<uint8_t>& reply)
    {
        wire::Reader in(reply.data(), reply.size());
        in.I32();
        const bool answer = in.U32() != 0;
        return in.Done() && answer;
    }
    bool Flag(Type type, KernelHandle handle)
    {
        return Answer(Ask(*c_, type, [&](wire::Writer& w) { w.U64(handle); }));
    }

    std::shared_ptr<SocketLink::Connection> c_;
};

}  // namespace

std::unique_ptr<SocketLink> SocketLink::Connect(const std::string& path)
{
    // The shared connection, named "link", with no window. Every query and subscription below goes
    // over it. Null means the host is unreachable or refused Hello.
    auto control = Connection::Open(path, "link", false);
    if (!control) return nullptr;
    std::unique_ptr<SocketLink> link(new SocketLink);
    link->path_ = path;
    link->control_ = std::move(control);
    return link;
}

SocketLink::~SocketLink() = default;

std::unique_ptr<LinkProcess> SocketLink::CreateProcess(const std::string& name)
{
    // Each process gets its own connection and its own reserved window.
    auto connection = Connection::Open(path_, name, true);
    // Without its connection the process sees a host that has gone away.
    if (!connection) connection = std::make_shared<Connection>();
    return std::make_unique<SocketProcess>(std::move(connection));
}

std::vector<InterfaceRecord> SocketLink::Interfaces(const GUID* classGuid)
{
    auto reply = Ask(*control_, Type::Interfaces, [&](wire::Writer& w) {
        // A presence flag followed by a GUID. When classGuid is null the flag is 0 and an all-zero
        // GUID fills the field.
        w.U32(classGuid != nullptr ? 1 : 0).Guid(classGuid != nullptr ? *classGuid : GUID{});
    });
    wire::Reader in(reply.data(), reply.size());
    in.I32();
    const uint32_t count = in.U32();
    std::vector<InterfaceRecord> records;
    for (uint32_t i = 0; i < count && in.Ok(); ++i) {
        InterfaceRecord record;
        record.classGuid = in.Guid();
        record.path = in.Text();
        if (in.Ok()) records.push_back(std::move(record));
    }
    // Any parse failure discards every record, so a partial list is never returned; a lost host
    // gives an empty list.
    return in.Done() ? records : std::vector<InterfaceRecord>{};
}

bool SocketLink::KeyExists(const std::string& path)
{
    auto reply = Ask(*control_, Type::KeyExists, [&](wire::Writer& w) { w.Text(path); });
    wire::Reader in(reply.data(), reply.size());
    in.I32();
    const bool exists = in.U32() != 0;
    return in.Done() && exists;
}

bool SocketLink::ReadValue(const std::string& path, const std::u16string& name, uint32_t* type,
                           std::vector<uint8_t>* data)
{
    auto reply = Ask(*control_, Type::ReadValue, [&](wire::Writer& w) {
        // The name is sent as raw UTF-16, two bytes per unit.
        w.Text(path).Bytes(name.data(), static_cast<uint32_t>(name.size() * sizeof(char16_t)));
    });
    wire::Reader in(reply.data(), reply.size());
    in.I32();
    const bool found = in.U32() != 0;
    const uint32_t valueType = in.U32();
    uint32_t bytes = 0;
    const uint8_t* value = in.Bytes(&bytes, wire::kMaxTransfer);
    // type and data are left untouched unless the value is found and the reply parses in full.
    if (!in.Done() || !found) return false;
    *type = valueType;
    data->assign(value, value + bytes);
    return true;
}

uint64_t SocketLink::NowMilliseconds()
{
    auto reply = Ask(*control_, Type::Now, [](wire::Writer&) {});
    wire::Reader in(reply.data(), reply.size());
    in.I32();
    const uint64_t now = in.U64();
    // 0 when the host is gone.
    return in.Done() ? now : 0;
}

void SocketLink::Subscribe(LinkEvents events)
{
    std::lock_guard lock(control_->eventMutex);
    // Replaces any earlier callbacks. They run on the control connection's reader thread.
    control_->events = std::move(events);
}

void SocketLink::Unsubscribe()
{
    std::lock_guard lock(control_->eventMutex);
    control_->events = {};
}


// ---- machine control ----------------------------------------------------------

std::unique_ptr<HostControl> HostControl::Connect(const std::string& path)
{
    // A separate connection named "control", with no window.
    auto connection = SocketLink::Connection::Open(path, "control", false);
    if (!connection) return nullptr;
    std::unique_ptr<HostControl> control(new HostControl);
    control->c_ = std::move(connection);
    return control;
}

HostControl::~HostControl() = default;

Status HostControl::Machine(uint32_t action)
{
    auto reply = Ask(*c_, Type::Machine, [&](wire::Writer& w) { w.U32(action); });
    wire::Reader in(reply.data(), reply.size());
    const Status status = in.I32();
    return in.Done() ? status : kNotConnected;
}

Status HostControl::PlugIn() { return Machine(static_cast<uint32_t>(wire::MachineAction::PlugIn)); }
Status HostControl::Unplug() { return Machine(static_cast<uint32_t>(wire::MachineAction::Unplug)); }
Status HostControl::Sleep() { return Machine(static_cast<uint32_t>(wire::MachineAction::Sleep)); }
Status HostControl::Resume() { return Machine(static_cast<uint32_t>(wire::MachineAction::Resume)); }

bool HostControl::Pool(uint32_t tag, const std::string& driver, PoolUsage* usage)
{
    auto reply = Ask(*c_, Type::Pool, [&](wire::Writer& w) { w.U32(tag).Text(driver); });
    wire::Reader in(reply.data(), reply.size());
    const Status status = in.I32();
    const uint64_t blocks = in.U64();
    const uint64_t bytes = in.U64();
    // usage is written only for a success status with a full parse.
    if (!in.Done() || status != 0) return false;
    *usage = {blocks, bytes};
    return true;
}

Status HostControl::Clock(uint32_t command, uint64_t milliseconds)
{
    auto reply = Ask(*c_, Type::Clock, [&](wire::Writer& w) { w.U32(command).U64(milliseconds); });
    wire::Reader in(reply.data(), reply.size());
    const Status status = in.I32();
    return in.Ok() ? status : kNotConnected;  // a refusal carries the status alone
}

Status HostControl::Run(uint64_t milliseconds) { return Clock(static_cast<uint32_t>(wire::ClockCommand::Run), milliseconds); }
Status HostControl::Pause() { return Clock(static_cast<uint32_t>(wire::ClockCommand::Pause), 0); }
Status HostControl::RunFree() { return Clock(static_cast<uint32_t>(wire::ClockCommand::RunFree), 0); }

uint64_t HostControl::NowMilliseconds()
{
    auto reply = Ask(*c_, Type::Now, [](wire::Writer&) {});
    wire::Reader in(reply.data(), reply.size());
    in.I32();
    const uint64_t now = in.U64();
    return in.Done() ? now : 0;
}

}  // namespace um
