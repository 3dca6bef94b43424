// Named pipes between OS processes attached to one device host: this test
// process on one end, pipe_peer (another OS process) or a raw socket on the other.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/um/pipes.h"
#include "platform/user.h"
#include "tests/common/host_fixture.h"

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\NodralEcho";

HANDLE Open(const std::string& name)
{
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Opens the pipe once its server listens again (it refuses with ERROR_PIPE_BUSY until then).
HANDLE OpenWhenListening(const std::string& name)
{
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 3000 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
        pipe = Open(name);
        if (pipe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) break;
        if (pipe == INVALID_HANDLE_VALUE) Sleep(10);
    }
    return pipe;
}

bool Write(HANDLE pipe, const std::string& text)
{
    DWORD written = 0;
    return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

// One read: what came, or "error <code>".
std::string Read(HANDLE pipe, DWORD size = 64)
{
    std::vector<char> buffer(size);
    DWORD read = 0;
    const BOOL ok = ReadFile(pipe, buffer.data(), size, &read, nullptr);
    const std::string text(buffer.data(), read);
    return ok ? text : text + "error " + std::to_string(GetLastError());
}

// A line the peer printed (empty when it ended first).
std::string Line(int fd)
{
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

class PipeSystemTest : public host_test::HostFixture {
  protected:
    void TearDown() override
    {
        for (pid_t pid : peers) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : outputs) close(fd);
        HostFixture::TearDown();
        std::filesystem::remove_all(path + ".pipes");
    }
    // Starts pipe_peer in `role` on `name`; `*output` reads its lines.
    pid_t Peer(const char* role, const std::string& name, int* output)
    {
        const pid_t pid = host_test::Spawn({NODRAL_PIPE_PEER, path, role, name}, output);
        peers.push_back(pid);
        outputs.push_back(*output);
        return pid;
    }
    std::vector<pid_t> peers;
    std::vector<int> outputs;
};

TEST_F(PipeSystemTest, AServerInAnotherProcessKeepsMessagesAndServesOneClientAtATime)
{
    EXPECT_EQ(Open(kPipe), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    int out = -1;
    const pid_t server = Peer("echo", kPipe, &out);
    ASSERT_EQ(Line(out), "ready 0");

    HANDLE first = Open(kPipe);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    // One instance: a second client and a second instance are refused.
    EXPECT_EQ(Open(kPipe), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_EQ(CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 64, 64, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    // Two writes are two messages; a short read leaves the rest of one.
    EXPECT_TRUE(Write(first, "one"));
    EXPECT_TRUE(Write(first, "three"));
    EXPECT_TRUE(Write(first, ""));
    EXPECT_EQ(Read(first), "one");
    EXPECT_EQ(Read(first, 2), "therror 234");
    EXPECT_EQ(Read(first), "ree");
    EXPECT_EQ(Read(first), "");
    // A message longer than one packet across processes is refused whole.
    std::vector<char> big(um::kMaxSocketPipeMessage + 1, 'b');
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(first, big.data(), static_cast<DWORD>(big.size()), &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The client goes: the server reads the broken pipe, disconnects and serves the next.
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_EQ(Line(out), "gone 109");
    HANDLE second = OpenWhenListening(kPipe);
    ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(Write(second, "two"));
    EXPECT_EQ(Read(second), "two");

    // The server is killed: the pipe breaks both ways and the name goes with it.
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    EXPECT_EQ(Read(second), "error 109");
    EXPECT_FALSE(Write(second, "x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(Open(kPipe), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Its instance no longer counts: the name can be served again.
    HANDLE again = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, 1, 64, 64, 0, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(CloseHandle(again));
}

TEST_F(PipeSystemTest, AClientKilledInAnotherProcessBreaksThePipeAndTheNextIsServed)
{
    HANDLE pipe = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, 0, 1, 20, 20, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    int out = -1;
    const pid_t client = Peer("hold", kPipe, &out);
    ASSERT_EQ(Line(out), "wrote 5");
    // It came before the server waited for it.
    EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    EXPECT_EQ(Read(pipe), "hello");

    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    EXPECT_EQ(Read(pipe), "error 109");
    EXPECT_FALSE(Write(pipe, "late"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));

    // Disconnected, the instance refuses clients until ConnectNamedPipe listens again.
    EXPECT_TRUE(DisconnectNamedPipe(pipe));
    EXPECT_EQ(Read(pipe), "error 233");
    std::string clientSaw;
    std::thread next([&] {
        HANDLE second = OpenWhenListening(kPipe);
        Write(second, "next");
        clientSaw = Read(second);  // until the server disconnects it
        CloseHandle(second);
    });
    EXPECT_TRUE(ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) << GetLastError();
    EXPECT_EQ(Read(pipe), "next");
    EXPECT_TRUE(DisconnectNamedPipe(pipe));
    next.join();
    EXPECT_EQ(clientSaw, "error 233");

    EXPECT_TRUE(CloseHandle(pipe));
    EXPECT_FALSE(std::filesystem::exists(link->PipeFolder() + "/NODRALECHO.0"));
}

// A peer is another program: what it sends is outside input.
TEST_F(PipeSystemTest, MalformedPacketsAndNamesChangeNothing)
{
    const std::string name = "\\\\.\\pipe\\../Raw pipe";
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 64,
                                   64, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    // The name stays inside the machine's pipe folder.
    const std::string file = link->PipeFolder() + "/%2E%2E%2FRAW%20PIPE.0";
    ASSERT_TRUE(std::filesystem::exists(file));
    auto connectRaw = [&] {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    auto receive = [](int fd) {
        char buffer[16] = {};
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 20000) != 1) return std::string("nothing");
        return std::string(buffer, std::max<ssize_t>(recv(fd, buffer, sizeof buffer, 0), 0));
    };

    // A request of no known kind is answered by closing; the instance still listens.
    int junk = connectRaw();
    EXPECT_EQ(send(junk, "X", 1, 0), 1);
    EXPECT_EQ(receive(junk), "");
    close(junk);
    const int fd = connectRaw();
    EXPECT_EQ(send(fd, "C", 1, 0), 1);
    EXPECT_EQ(receive(fd), std::string("A\1", 2));

    // An empty packet, an unknown kind, one longer than a message and a
    // client's "disconnect" are dropped; the message after them arrives.
    std::vector<char> huge(um::kMaxSocketPipeMessage + 100, 'M');
    EXPECT_EQ(send(fd, "", 0, 0), 0);
    EXPECT_EQ(send(fd, "Zjunk", 5, 0), 5);
    EXPECT_EQ(send(fd, huge.data(), huge.size(), 0), static_cast<ssize_t>(huge.size()));
    EXPECT_EQ(send(fd, "D", 1, 0), 1);
    EXPECT_EQ(send(fd, "Mok", 3, 0), 3);
    EXPECT_EQ(Read(pipe), "ok");
    EXPECT_TRUE(Write(pipe, "back"));
    EXPECT_EQ(receive(fd), "Mback");
    close(fd);
    EXPECT_EQ(Read(pipe), "error 109");
    EXPECT_TRUE(CloseHandle(pipe));

    // A name too long for the folder's socket paths cannot be served or found.
    const std::string longName = "\\\\.\\pipe\\" + std::string(200, 'n');
    EXPECT_EQ(CreateNamedPipeA(longName.c_str(), PIPE_ACCESS_DUPLEX, 0, 1, 64, 64, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(Open(longName), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
