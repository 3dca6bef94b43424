// A listening socket that receives one command line per connection; the
// connection closes once the line is taken, which ends the second launch.
#include "panel/instance_handover.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace nodral::handover {

namespace {
int g_listener = -1;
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

void Serve(int listener, std::function<void(const std::string&)> deliver)
{
    for (;;) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) return;  // Stop shut the socket down
        std::string commandLine;
        char buffer[256];
        ssize_t got = 0;
        while ((got = read(connection, buffer, sizeof buffer)) > 0) commandLine.append(buffer, static_cast<size_t>(got));
        if (got == 0) deliver(commandLine);
        close(connection);
    }
}
}  // namespace

std::string SocketPath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder = runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/nodral"
                                                                      : "/tmp/nodral-" + std::to_string(getuid());
    return folder + "/NodralPan";
}

bool SendToRunningInstance(const std::string& commandLine)
{
    sockaddr_un address;
    if (!Address(&address)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    for (size_t done = 0; sent && done < commandLine.size();) {
        const ssize_t wrote = write(fd, commandLine.data() + done, commandLine.size() - done);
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

bool Start(std::function<void(const std::string&)> deliver)
{
    sockaddr_un address;
    if (g_listener >= 0 || !Address(&address)) return false;
    const std::string path = SocketPath();
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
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
