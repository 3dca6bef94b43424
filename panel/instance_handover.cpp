// A listening socket that receives one command line per connection; the
// connection closes once the line is taken, which ends the second launch.
// The socket lives under a lock file whose lock the kernel drops with its
// process however it ends, so a killed instance's socket is simply replaced.
#include "panel/instance_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace nodral::handover {

namespace {
int g_listener = -1;
int g_lock = -1;
std::thread g_server;

bool Address(sockaddr_un* address)
{
    const std::string path = SocketPath();
    if (path.size() >= sizeof address->sun_path) return false;
    *address = {};
    address->sun_family = AF_UNIX;
    path.copy(address->sun_path, path.size());
    return true;
}

// One launch's command line: the bytes up to the end of its writing, within
// the size and time bounds; false for anything else.
bool Receive(int connection, std::string* commandLine)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceiveMilliseconds);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{connection, POLLIN, 0};
        if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t got = read(connection, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0 || commandLine->size() + static_cast<size_t>(got) > kMaxCommandLine) return false;
        commandLine->append(buffer, static_cast<size_t>(got));
    }
}

void Serve(int listener, std::function<void(const std::string&)> deliver)
{
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // Stop shut the socket down
        }
        std::string commandLine;
        if (Receive(connection, &commandLine)) deliver(commandLine);
        close(connection);
    }
}

std::string Folder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/nodral"
                                                  : "/tmp/nodral-" + std::to_string(getuid());
}
}  // namespace

std::string SocketPath()
{
    const char* display = std::getenv("DISPLAY");
    std::string name = "NodralPan@";
    for (const char* c = display != nullptr ? display : ""; *c != '\0'; ++c) name += *c == '/' ? '_' : *c;
    return Folder() + "/" + name;
}

bool SendToRunningInstance(const std::string& commandLine)
{
    sockaddr_un address;
    if (!Address(&address)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    for (size_t done = 0; sent && done < commandLine.size();) {
        const ssize_t wrote = send(fd, commandLine.data() + done, commandLine.size() - done, MSG_NOSIGNAL);
        sent = wrote > 0;
        done += wrote > 0 ? static_cast<size_t>(wrote) : 0;
    }
    if (sent) {
        shutdown(fd, SHUT_WR);
        char ignored;
        (void)!read(fd, &ignored, 1);  // returns when the running instance has taken the line
    }
    close(fd);
    return sent;
}

bool Claim()
{
    if (g_lock >= 0) return true;
    const std::string folder = Folder();
    mkdir(folder.c_str(), 0700);
    const int fd = open((SocketPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    g_lock = fd;
    return true;
}

bool Start(std::function<void(const std::string&)> deliver)
{
    sockaddr_un address;
    if (g_listener >= 0 || g_lock < 0 || !Address(&address)) return false;
    const std::string path = SocketPath();
    unlink(path.c_str());  // left by an instance that was killed
    g_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_listener < 0) return false;
    if (bind(g_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(g_listener, 4) != 0) {
        close(g_listener);
        g_listener = -1;
        return false;
    }
    g_server = std::thread(Serve, g_listener, std::move(deliver));
    return true;
}

void Stop()
{
    if (g_listener < 0) return;
    shutdown(g_listener, SHUT_RDWR);
    g_server.join();
    close(g_listener);
    g_listener = -1;
    unlink(SocketPath().c_str());
}

}  // namespace nodral::handover
