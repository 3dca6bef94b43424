// The other OS process of the cross-process pipe tests: a modelled process of
// the device host at argv[1] that serves or opens the pipe argv[3].
//   pipe_peer HOST echo NAME   a single-instance message pipe: each message
//                              read is written back; a client's end is
//                              reported ("gone <error>") and the next one
//                              served; "quit" ends it
//   pipe_peer HOST hold NAME   opens the pipe, writes "hello" and waits to be killed
// Lines on standard output tell the test how far it got.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/um/model.h"
#include "platform/um/socket_link.h"
#include "platform/user.h"

namespace {

void Say(const char* text, DWORD value = 0)
{
    std::printf("%s %lu\n", text, static_cast<unsigned long>(value));
    std::fflush(stdout);
}

int Echo(const std::string& name)
{
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 512,
                                   512, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return Say("create-failed", GetLastError()), 1;
    Say("ready");
    for (;;) {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED &&
            GetLastError() != ERROR_NO_DATA) {
            return Say("connect-failed", GetLastError()), 1;
        }
        char message[512];
        DWORD read = 0;
        DWORD written = 0;
        while (ReadFile(pipe, message, sizeof message, &read, nullptr)) {
            if (read == 4 && std::memcmp(message, "quit", 4) == 0) return CloseHandle(pipe), 0;
            WriteFile(pipe, message, read, &written, nullptr);
        }
        Say("gone", GetLastError());
        DisconnectNamedPipe(pipe);
    }
}

int Hold(const std::string& name)
{
    HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return Say("open-failed", GetLastError()), 1;
    DWORD written = 0;
    WriteFile(pipe, "hello", 5, &written, nullptr);
    Say("wrote", written);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    auto link = um::SocketLink::Connect(argv[1]);
    if (!link) return Say("no-host"), 1;
    um::AttachLink(link.get());
    const std::string role = argv[2];
    const int code = role == "echo" ? Echo(argv[3]) : role == "hold" ? Hold(argv[3]) : 2;
    um::AttachLink(nullptr);
    return code;
}
