// Named pipes across OS processes: the processes of a machine served by a
// device host meet in the machine's pipe folder, next to the host's socket.
//
// Each server instance is a listening Unix-domain SOCK_SEQPACKET socket,
// "<folder>/<escaped name>.<index>", answered by a thread of the instance
// (its acceptor), so that a client is taken or refused at once whatever the
// server's own thread is doing, as the pipe file system does on Windows. A
// peer that connects sends one request packet:
//   'C'  open as a client: answered 'A' + the pipe's type (1: messages) when
//        the instance was listening (it is now connected to that client),
//        'B' when it is busy;
//   'Q'  query: answered 'I' + the instance limit (u32). A live instance
//        answers; the file of a dead one refuses the connection.
// The accepted connection then carries the data, one packet per write:
//   'M' + the bytes written (a message, possibly empty);
//   'D'  the server disconnected the client (DisconnectNamedPipe): what the
//        client had not read before it is dropped, as on Windows.
// The end of the connection (a closed handle, a process that ended however
// it ended) is the broken pipe. A read that waits also watches an eventfd of
// the connection, which a cancel of an overlapped read writes. A peer is another program, so its packets are
// outside input: empty ones, unknown kinds and ones longer than a message can
// be are dropped and change nothing.
//
// CreateNamedPipeA counts the live instances of the name under a lock on
// "<folder>/.lock" (flock: the kernel releases it when its holder dies) and
// removes the files of dead ones. Names are upper case here; every byte
// outside [A-Z0-9_-] is written as %XX, so a name never leaves the folder.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "platform/um/pipes.h"

namespace um {
namespace {

// A live acceptor answers at once; these only bound a peer that does not.
constexpr int kAnswerTimeoutMs = 10000;  // waiting for an instance's answer (loaded machines, sanitizers)
constexpr int kRequestTimeoutMs = 2000;  // an acceptor waiting for a peer's request
constexpr int kBacklog = 16;
constexpr size_t kPullLimit = 64;  // packets a read takes in ahead to see a disconnection

// A descriptor shared by the threads that use it; closed with the last user.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string Escape(const std::string& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 15];
        }
    }
    return escaped;
}

bool Fits(const std::string& path)
{
    return path.size() < sizeof(sockaddr_un::sun_path);
}

sockaddr_un Address(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The instance files of the name `escaped`, by index.
std::map<unsigned, std::string> InstanceFiles(const std::string& folder, const std::string& escaped)
{
    std::map<unsigned, std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return files;
    while (dirent* entry = readdir(dir)) {
        const std::string file = entry->d_name;
        const size_t dot = escaped.size();
        if (file.size() <= dot + 1 || file.size() > dot + 4 || file.compare(0, dot, escaped) != 0 || file[dot] != '.' ||
            file.find_first_not_of("0123456789", dot + 1) != std::string::npos) {
            continue;
        }
        const unsigned index = static_cast<unsigned>(std::stoul(file.substr(dot + 1)));
        if (index < PIPE_UNLIMITED_INSTANCES) files[index] = folder + "/" + file;
    }
    closedir(dir);
    return files;
}

// Only a folder of this user that no one else may enter is used (one in
// /tmp could have been made by anyone).
bool OwnFolder(const std::string& folder)
{
    struct stat st {};
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool SendAll(int fd, const void* bytes, size_t size, int flags = 0)
{
    ssize_t sent = 0;
    do sent = send(fd, bytes, size, MSG_NOSIGNAL | flags);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

// One packet within `timeoutMs`: its length, or -1.
ssize_t ReceiveWithin(int fd, void* buffer, size_t size, int timeoutMs)
{
    pollfd wait{fd, POLLIN, 0};
    int ready = 0;
    do ready = poll(&wait, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready == 1 ? recv(fd, buffer, size, MSG_DONTWAIT) : -1;
}

// Connects to an instance file and sends `request`: the socket, or -1 when
// no live instance holds the file (`*dead` then says whether the file is a
// dead server's).
int Ask(const std::string& path, char request, bool* dead)
{
    *dead = false;
    if (!Fits(path)) return -1;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_un address = Address(path);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *dead = errno == ECONNREFUSED;
        close(fd);
        return -1;
    }
    if (!SendAll(fd, &request, 1)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The data connection of a server instance and its client.
struct Connection {
    Connection(int fd, bool client) : socket(fd), client(client) {}
    Fd socket;
    const bool client;                                // the client's end, which the server may disconnect
    Fd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // a waiting read looks at its cancel flag

    std::mutex readMutex;  // one reader at a time; what follows is the reader's
    std::deque<std::vector<uint8_t>> inbound;
    bool ended = false;         // the peer's end closed
    bool disconnected = false;  // the server disconnected this client
    std::vector<uint8_t> packet = std::vector<uint8_t>(kMaxSocketPipeMessage + 1);

    // Takes in one packet, waiting for it when `wait`: false when none was there.
    bool Receive(bool wait)
    {
        for (;;) {
            const ssize_t n = recv(socket.fd, packet.data(), packet.size(), MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (n == 0 && !HungUp() && wait) continue;  // an empty packet: not ours, dropped
            if (n <= 0) {
                ended = n < 0 || HungUp();
                return false;
            }
            if (static_cast<size_t>(n) > packet.size()) return true;  // longer than a message: dropped
            if (packet[0] == 'M') {
                inbound.emplace_back(packet.begin() + 1, packet.begin() + n);
            } else if (packet[0] == 'D' && n == 1 && client) {
                inbound.clear();
                disconnected = true;
            }
            return true;
        }
    }

    bool HungUp() const
    {
        pollfd state{socket.fd, POLLRDHUP, 0};
        return poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLRDHUP)) != 0;
    }

    // What is waiting, up to a bound, so that a disconnection behind it is seen.
    void Pull()
    {
        for (size_t n = 0; n < kPullLimit && !ended && !disconnected && Receive(false); ++n) {
        }
    }

    DWORD Read(bool messages, uint8_t* buffer, DWORD size, DWORD* read, const PipeWait& wait)
    {
        std::lock_guard lock(readMutex);
        Pull();
        while (inbound.empty() && !ended && !disconnected) {
            if (!wait.block) return ERROR_IO_PENDING;
            if (wait.cancelled != nullptr && wait.cancelled->load()) return ERROR_OPERATION_ABORTED;
            pollfd waits[2] = {{socket.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
            if (poll(waits, 2, -1) < 0 && errno != EINTR) return ERROR_BROKEN_PIPE;
            if (waits[1].revents != 0) {
                eventfd_t count = 0;
                eventfd_read(wake.fd, &count);
            }
            if (waits[0].revents != 0) Receive(false);
        }
        if (!inbound.empty()) return TakeFromPipeQueue(inbound, messages, buffer, size, read);
        return disconnected ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE;
    }

    void Wake() { eventfd_write(wake.fd, 1); }

    // One write: a message, or for a byte pipe as many packets as it takes.
    DWORD Write(bool messages, const uint8_t* bytes, DWORD size)
    {
        if (messages && size > kMaxSocketPipeMessage) return ERROR_INVALID_PARAMETER;
        DWORD done = 0;
        do {
            const DWORD n = std::min(size - done, kMaxSocketPipeMessage);
            char kind = 'M';
            iovec parts[2] = {{&kind, 1}, {const_cast<uint8_t*>(bytes + done), n}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            ssize_t sent = 0;
            do sent = sendmsg(socket.fd, &message, MSG_NOSIGNAL);
            while (sent < 0 && errno == EINTR);
            if (sent < 0) return ERROR_NO_DATA;
            done += n;
        } while (done < size);
        return ERROR_SUCCESS;
    }

    void Shutdown() { shutdown(socket.fd, SHUT_RDWR); }
};

enum class State { Listening, Connected, Disconnected, Closed };

// A server instance, shared by its handle and its acceptor.
struct Instance {
    Instance(int listenFd, int wakeFd) : listener(listenFd), wake(wakeFd) {}
    Fd listener;
    Fd wake;  // an eventfd: the handle closed
    PipeMode mode;
    std::string path;

    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Listening;
    std::shared_ptr<Connection> connection;

    // Called with the mutex held: the error of a server that is not connected.
    DWORD NotConnected() const
    {
        switch (state) {
            case State::Listening:
                return ERROR_PIPE_LISTENING;
            case State::Disconnected:
                return ERROR_PIPE_NOT_CONNECTED;
            case State::Closed:
                return ERROR_INVALID_HANDLE;
            default:
                return ERROR_SUCCESS;
        }
    }

    void Answer(int fd)
    {
        uint8_t request[8];
        const ssize_t n = ReceiveWithin(fd, request, sizeof request, kRequestTimeoutMs);
        if (n == 1 && request[0] == 'Q') {
            uint8_t answer[5] = {'I'};
            std::memcpy(answer + 1, &mode.maxInstances, 4);
            SendAll(fd, answer, sizeof answer, MSG_DONTWAIT);
        } else if (n == 1 && request[0] == 'C') {
            std::lock_guard lock(mutex);
            if (state != State::Listening) {
                const char busy = 'B';
                SendAll(fd, &busy, 1, MSG_DONTWAIT);
            } else {
                const uint8_t answer[2] = {'A', mode.messages ? uint8_t(1) : uint8_t(0)};
                if (SendAll(fd, answer, sizeof answer, MSG_DONTWAIT)) {
                    connection = std::make_shared<Connection>(fd, false);
                    state = State::Connected;
                    changed.notify_all();
                    return;
                }
            }
        }
        close(fd);
    }

    // The acceptor's loop, until the handle closes.
    static void Serve(std::shared_ptr<Instance> self)
    {
        pollfd waits[2] = {{self->listener.fd, POLLIN, 0}, {self->wake.fd, POLLIN, 0}};
        for (;;) {
            if (poll(waits, 2, -1) < 0 && errno != EINTR) return;
            if (waits[1].revents != 0) return;
            if ((waits[0].revents & POLLIN) == 0) continue;
            const int fd = accept4(self->listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                self->Answer(fd);
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of resources: do not spin
            }
        }
    }
};

struct SocketPipeServer : PipeEnd {
    std::shared_ptr<Instance> instance;

    // The connection to read or write, or null with the error of the state.
    std::shared_ptr<Connection> Current(DWORD* error)
    {
        std::lock_guard lock(instance->mutex);
        *error = instance->NotConnected();
        return *error == ERROR_SUCCESS ? instance->connection : nullptr;
    }

    // After the connection failed: the state's error if it is not the current one any more.
    DWORD AfterFailure(const std::shared_ptr<Connection>& connection, DWORD error)
    {
        std::lock_guard lock(instance->mutex);
        return instance->connection == connection ? error : instance->NotConnected();
    }

    DWORD Connect(const PipeWait& wait) override
    {
        std::unique_lock lock(instance->mutex);
        if (instance->state == State::Connected) {
            return instance->connection->HungUp() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
        }
        if (instance->state == State::Disconnected) instance->state = State::Listening;
        if (instance->state == State::Listening && !wait.block) return ERROR_IO_PENDING;
        instance->changed.wait(lock, [&] {
            return instance->state != State::Listening || (wait.cancelled != nullptr && wait.cancelled->load());
        });
        if (instance->state == State::Listening) return ERROR_OPERATION_ABORTED;
        return instance->state == State::Closed ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
    }

    DWORD Disconnect() override
    {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(instance->mutex);
            connection = std::move(instance->connection);
            instance->state = State::Disconnected;
        }
        instance->changed.notify_all();
        if (connection) {
            const char disconnected = 'D';
            SendAll(connection->socket.fd, &disconnected, 1, MSG_DONTWAIT);
            connection->Shutdown();
        }
        return ERROR_SUCCESS;
    }

    DWORD Read(uint8_t* buffer, DWORD size, DWORD* read, const PipeWait& wait) override
    {
        DWORD error = ERROR_SUCCESS;
        auto connection = Current(&error);
        if (!connection) return error;
        error = connection->Read(instance->mode.readMessages, buffer, size, read, wait);
        return error == ERROR_BROKEN_PIPE ? AfterFailure(connection, error) : error;
    }

    void WakeWaiters() override
    {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(instance->mutex);
            connection = instance->connection;
        }
        instance->changed.notify_all();
        if (connection) connection->Wake();
    }

    DWORD Write(const uint8_t* bytes, DWORD size) override
    {
        DWORD error = ERROR_SUCCESS;
        auto connection = Current(&error);
        if (!connection) return error;
        error = connection->Write(instance->mode.messages, bytes, size);
        return error == ERROR_NO_DATA ? AfterFailure(connection, error) : error;
    }

    void Close() override
    {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(instance->mutex);
            instance->state = State::Closed;
            connection = std::move(instance->connection);
        }
        instance->changed.notify_all();
        // The file goes before the socket closes, so no later server's file is
        // ever taken for this one's.
        unlink(instance->path.c_str());
        eventfd_write(instance->wake.fd, 1);
        if (connection) connection->Shutdown();
    }
};

struct SocketPipeClient : PipeEnd {
    std::shared_ptr<Connection> connection;
    bool messages = false;

    DWORD Read(uint8_t* buffer, DWORD size, DWORD* read, const PipeWait& wait) override
    {
        return connection->Read(messages, buffer, size, read, wait);
    }

    void WakeWaiters() override { connection->Wake(); }

    DWORD Write(const uint8_t* bytes, DWORD size) override
    {
        const DWORD error = connection->Write(messages, bytes, size);
        if (error != ERROR_NO_DATA) return error;
        std::lock_guard lock(connection->readMutex);
        connection->Pull();
        return connection->disconnected ? ERROR_PIPE_NOT_CONNECTED : error;
    }

    void Close() override { connection->Shutdown(); }
};

}  // namespace

std::shared_ptr<PipeEnd> CreateSocketPipe(const std::string& folder, const std::string& name, const PipeMode& mode,
                                          DWORD* error)
{
    const std::string escaped = Escape(name);
    if (!Fits(folder + "/" + escaped + ".254")) {
        *error = ERROR_INVALID_NAME;
        return nullptr;
    }
    *error = ERROR_ACCESS_DENIED;
    mkdir(folder.c_str(), 0700);
    if (!OwnFolder(folder)) return nullptr;
    Fd lock(open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd < 0 || flock(lock.fd, LOCK_EX) != 0) return nullptr;

    std::set<unsigned> taken;
    DWORD limit = 0;
    for (auto& [index, path] : InstanceFiles(folder, escaped)) {
        bool dead = false;
        const int fd = Ask(path, 'Q', &dead);
        if (fd < 0) {
            if (dead) unlink(path.c_str());
            if (dead) continue;
        } else {
            uint8_t answer[8];
            if (ReceiveWithin(fd, answer, sizeof answer, kAnswerTimeoutMs) == 5 && answer[0] == 'I') {
                std::memcpy(&limit, answer + 1, 4);
            }
            close(fd);
        }
        taken.insert(index);  // live, or a file we cannot judge: not ours to take
    }
    if (!taken.empty() && mode.firstInstance) return nullptr;  // ERROR_ACCESS_DENIED
    // The first instance sets the limit; later ones must not exceed it.
    if (!taken.empty() && (taken.size() >= limit || mode.maxInstances != limit)) {
        *error = taken.size() >= limit ? ERROR_PIPE_BUSY : ERROR_ACCESS_DENIED;
        return nullptr;
    }
    unsigned index = 0;
    while (taken.count(index) != 0) ++index;
    if (index >= PIPE_UNLIMITED_INSTANCES) {
        *error = ERROR_PIPE_BUSY;
        return nullptr;
    }

    auto instance =
        std::make_shared<Instance>(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0), eventfd(0, EFD_CLOEXEC));
    instance->mode = mode;
    instance->path = folder + "/" + escaped + "." + std::to_string(index);
    const sockaddr_un address = Address(instance->path);
    if (instance->listener.fd < 0 || instance->wake.fd < 0 ||
        bind(instance->listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return nullptr;
    }
    if (listen(instance->listener.fd, kBacklog) != 0) {
        unlink(instance->path.c_str());
        return nullptr;
    }
    std::thread(&Instance::Serve, instance).detach();
    auto server = std::make_shared<SocketPipeServer>();
    server->server = true;
    server->instance = std::move(instance);
    *error = ERROR_SUCCESS;
    return server;
}

std::shared_ptr<PipeEnd> OpenSocketPipe(const std::string& folder, const std::string& name, DWORD* error)
{
    bool busy = false;
    if (!OwnFolder(folder)) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    for (auto& [index, path] : InstanceFiles(folder, Escape(name))) {
        bool dead = false;
        const int fd = Ask(path, 'C', &dead);
        if (fd < 0) continue;  // a server that ended without closing its handle
        uint8_t answer[4];
        if (ReceiveWithin(fd, answer, sizeof answer, kAnswerTimeoutMs) == 2 && answer[0] == 'A') {
            auto client = std::make_shared<SocketPipeClient>();
            client->connection = std::make_shared<Connection>(fd, true);
            client->messages = answer[1] != 0;
            return client;
        }
        close(fd);
        busy = true;
    }
    *error = busy ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND;
    return nullptr;
}

}  // namespace um
