// The device host: serves the kernel model of one machine to user-mode
// programs in other OS processes over a Unix-domain SOCK_SEQPACKET socket
// (protocol in host_protocol.h). Each connection is one modelled process of
// the machine; the kernel reaches that process's user addresses with
// process_vm_readv/process_vm_writev on the peer's process id (taken from the
// socket's credentials, not from the client). A connection that ends, however
// it ends, is cleaned up as Windows cleans up an ended process.
#pragma once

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

class DeviceHost {
  public:
    explicit DeviceHost(km::Kernel& kernel);
    ~DeviceHost();  // stops listening and ends every client's process
    DeviceHost(const DeviceHost&) = delete;
    DeviceHost& operator=(const DeviceHost&) = delete;

    // Listens at `path` (an old socket file there is replaced) and serves
    // clients from a thread of its own. False when it cannot listen.
    bool Listen(const std::string& path);
    // Ends every client's process and stops accepting.
    void Stop();
    size_t ClientCount() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace um
