// nodral-asio-host in the model: a client of the device host (`nodral host`),
// one modelled process of its machine, which then runs the same host as the
// Windows program. Without a device host it sees a system without the device.
#include <cstdio>
#include <memory>

#include "platform/um/device_host.h"
#include "platform/um/model.h"
#include "platform/um/socket_link.h"
#include "tools/asio_host.h"

namespace {

int RunAsClientOfTheDeviceHost(const asio_host::Options& options)
{
    const std::string path = um::DeviceHostPath(options.machine.empty() ? "default" : options.machine);
    std::unique_ptr<um::Link> link = um::SocketLink::Connect(path);
    if (!link) std::fprintf(stderr, "nodral-asio-host: no device host at %s\n", path.c_str());
    um::AttachLink(link.get());
    int status = 0;
    {
        um::Process& process = um::CreateProcess("nodral-asio-host");
        {
            um::ProcessScope scope(process);
            status = asio_host::Host::Run(options);
        }
        um::EndProcess(process);
    }
    um::AttachLink(nullptr);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    return asio_host::Main(argc, argv, &RunAsClientOfTheDeviceHost);
}
