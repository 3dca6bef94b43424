// The device host: serves the kernel model of one machine to user-mode
// programs in other OS processes over a Unix-domain SOCK_SEQPACKET socket
// (protocol in host_protocol.h). Each connection is one modelled process of
// the machine; the kernel reaches that process's user addresses with
// process_vm_readv/process_vm_writev on the peer's process id (taken from the
// socket's credentials, not from the client), and maps kernel pages into the
// address window the client reserved. A connection that ends, however it
// ends, is cleaned up as Windows cleans up an ended process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace km {
class Kernel;
}

namespace um {

// Where a device host of `machine` listens: NODRAL_MACHINE when it holds a
// path (a '/'), else $XDG_RUNTIME_DIR/nodral/<name> (/tmp/nodral-<uid>/<name>
// without a runtime folder), the name being NODRAL_MACHINE or `machine`.
std::string DeviceHostPath(const std::string& machine = "default");
// The folder of device hosts' sockets, whatever NODRAL_MACHINE says: for a
// program that runs a private host of its own.
std::string DeviceHostFolder();

struct DeviceHostOptions {
    // The kernel's clock is virtual: Run() moves it 1 ms at a time, each step
    // once every client is idle (nothing of it running, everything sent to it
    // applied, its completion ports waited on).
    bool virtualTime = false;
    bool startPaused = false;  // virtual time stands still until a client runs it
    // A client not idle within this much real time is reported and no longer
    // waited for until it is idle again.
    uint32_t idleTimeoutMilliseconds = 10000;
    // What clients may ask of the machine; empty: refused.
    std::function<void()> plugIn;
    std::function<void()> unplug;
    // Reports (a client that held the clock up); stderr when empty.
    std::function<void(const std::string&)> report;
    // Runs on the machine's thread after each millisecond of the clock
    // (virtual time: after each step; real time: as the clock passes it), for
    // a program that hosts a client of its own beside the served ones.
    std::function<void()> everyMillisecond;
};

class DeviceHost {
  public:
    explicit DeviceHost(km::Kernel& kernel, DeviceHostOptions options = {});
    ~DeviceHost();  // stops listening and ends every client's process
    DeviceHost(const DeviceHost&) = delete;
    DeviceHost& operator=(const DeviceHost&) = delete;

    // Listens at `path` and serves clients from a thread of its own. A stale
    // socket file there is replaced; one another host still answers on is
    // not (false, errno EADDRINUSE). False with errno set when it cannot
    // listen. Stopping removes the socket only if it is still this host's.
    bool Listen(const std::string& path);
    // The machine's own loop, on the thread that made the kernel: carries out
    // the machine actions clients ask for and, in virtual time, runs the
    // clock. Returns once RequestStop was called and every client has ended.
    void Run();
    // From any thread (a signal handler's thread): Run ends the clients and returns.
    void RequestStop();
    // Ends every client's process and stops accepting (Run does this itself).
    void Stop();
    size_t ClientCount() const;
    // Clients reported for holding the virtual clock up.
    uint64_t IdleTimeouts() const;

    // The message dispatch of one connection without a socket (fuzzing):
    // `peer` is the process whose memory requests may name; what the host
    // would send back goes to `sent`.
    class Session {
      public:
        ~Session();
        void Handle(const uint8_t* data, size_t size);
        struct Impl;
        std::unique_ptr<Impl> impl;
    };
    std::unique_ptr<Session> OpenSession(int peer, std::function<void(const uint8_t*, size_t)> sent);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace um
