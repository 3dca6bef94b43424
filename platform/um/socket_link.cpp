// The client side of the device host's protocol. A connection has one reader
// thread: it hands each Reply to the caller waiting for its id and runs
// completions and broadcasts itself. When the host goes away every waiting
// call fails with STATUS_DEVICE_NOT_CONNECTED and every request in flight
// completes with it.
#include "platform/um/socket_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
}  // namespace

struct SocketLink::Connection {
    int fd = -1;
    std::thread reader;
    std::mutex sendMutex;
    std::mutex mutex;
    std::condition_variable answered;
    std::map<uint32_t, std::vector<uint8_t>> replies;
    uint32_t nextId = 1;
    bool broken = false;
    struct Async {
        void* output;
        uint32_t outputLength;
        LinkProcess::Done done;
    };
    std::map<uint64_t, Async> asyncs;
    uint64_t nextAsync = 1;
    std::mutex eventMutex;
    LinkEvents events;

    static std::shared_ptr<Connection> Open(const std::string& path, const std::string& name)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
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
        connection->reader = std::thread([raw = connection.get()] { raw->ReadLoop(); });
        std::vector<uint8_t> reply;
        uint32_t id = connection->NewId();
        wire::Writer hello(Type::Hello, id);
        hello.Text(name.substr(0, 256));
        if (!connection->Call(hello, id, &reply) || Status0(reply) != 0) return nullptr;
        return connection;
    }

    ~Connection()
    {
        shutdown(fd, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        close(fd);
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

    // Sends a request and waits for its reply (the fields after the header).
    bool Call(const wire::Writer& request, uint32_t id, std::vector<uint8_t>* reply)
    {
        {
            std::lock_guard lock(sendMutex);
            const auto& data = request.Data();
            if (send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) return false;
        }
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return broken || replies.count(id) != 0; });
        auto it = replies.find(id);
        if (it == replies.end()) return false;
        *reply = std::move(it->second);
        replies.erase(it);
        return true;
    }

    void ReadLoop()
    {
        std::vector<uint8_t> buffer(wire::kMaxMessage + 1);
        for (;;) {
            ssize_t size = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
            if (size <= 0 || static_cast<size_t>(size) > wire::kMaxMessage) break;
            wire::Reader in(buffer.data(), static_cast<size_t>(size));
            const auto type = static_cast<Type>(in.U32());
            const uint32_t id = in.U32();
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
            }
        }
        std::map<uint64_t, Async> left;
        {
            std::lock_guard lock(mutex);
            broken = true;
            left.swap(asyncs);
        }
        answered.notify_all();
        for (auto& [asyncId, async] : left) async.done(kNotConnected, 0);
    }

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
        if (inputLength > wire::kMaxTransfer || outputLength > wire::kMaxTransfer) return kInvalidParameter;
        auto reply = Ask(*c_, Type::Control, [&](wire::Writer& w) {
            w.U64(handle).U32(code).U32(outputLength).Bytes(input, inputLength);
        });
        wire::Reader in(reply.data(), reply.size());
        const Status status = in.I32();
        const uint64_t done = in.U64();
        uint32_t bytes = 0;
        const uint8_t* data = in.Bytes(&bytes, wire::kMaxTransfer);
        if (!in.Done()) return in.Ok() || status == 0 ? kNotConnected : status;
        if (bytes) std::memcpy(output, data, std::min(bytes, outputLength));
        if (information) *information = done;
        return status;
    }
    void ControlAsync(KernelHandle handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                      uint32_t outputLength, Done done) override
    {
        if (inputLength > wire::kMaxTransfer || outputLength > wire::kMaxTransfer) return done(kInvalidParameter, 0);
        uint64_t asyncId;
        {
            std::lock_guard lock(c_->mutex);
            asyncId = c_->nextAsync++;
            c_->asyncs[asyncId] = SocketLink::Connection::Async{output, outputLength, done};
        }
        auto reply = Ask(*c_, Type::ControlAsync, [&](wire::Writer& w) {
            w.U64(asyncId).U64(handle).U32(code).U32(outputLength).Bytes(input, inputLength);
        });
        wire::Reader in(reply.data(), reply.size());
        in.I32();
        const bool finished = in.U32() != 0;
        const Status status = in.I32();
        const uint64_t information = in.U64();
        uint32_t bytes = 0;
        const uint8_t* data = in.Bytes(&bytes, wire::kMaxTransfer);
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
    void CancelIo(KernelHandle handle) override
    {
        Simple(Ask(*c_, Type::CancelIo, [&](wire::Writer& w) { w.U64(handle); }));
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

  private:
    static Status Simple(const std::vector<uint8_t>& reply)
    {
        wire::Reader in(reply.data(), reply.size());
        const Status status = in.I32();
        return in.Done() ? status : kNotConnected;
    }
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
    auto control = Connection::Open(path, "link");
    if (!control) return nullptr;
    std::unique_ptr<SocketLink> link(new SocketLink);
    link->path_ = path;
    link->control_ = std::move(control);
    return link;
}

SocketLink::~SocketLink() = default;

std::unique_ptr<LinkProcess> SocketLink::CreateProcess(const std::string& name)
{
    auto connection = Connection::Open(path_, name);
    // Without its connection the process sees a host that has gone away.
    if (!connection) connection = std::make_shared<Connection>();
    return std::make_unique<SocketProcess>(std::move(connection));
}

std::vector<InterfaceRecord> SocketLink::Interfaces(const GUID* classGuid)
{
    auto reply = Ask(*control_, Type::Interfaces, [&](wire::Writer& w) {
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
        w.Text(path).Bytes(name.data(), static_cast<uint32_t>(name.size() * sizeof(char16_t)));
    });
    wire::Reader in(reply.data(), reply.size());
    in.I32();
    const bool found = in.U32() != 0;
    const uint32_t valueType = in.U32();
    uint32_t bytes = 0;
    const uint8_t* value = in.Bytes(&bytes, wire::kMaxTransfer);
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
    return in.Done() ? now : 0;
}

void SocketLink::Subscribe(LinkEvents events)
{
    std::lock_guard lock(control_->eventMutex);
    control_->events = std::move(events);
}

void SocketLink::Unsubscribe()
{
    std::lock_guard lock(control_->eventMutex);
    control_->events = {};
}

}  // namespace um
