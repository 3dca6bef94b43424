// nodral-asio-host.exe: the ASIO host program as a Windows console program.
#include <cstdio>

#include "tools/asio_host.h"

int main(int argc, char** argv)
{
    asio_host::Options options;
    std::string error;
    if (!asio_host::ParseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "nodral-asio-host: %s\n%s", error.c_str(), asio_host::kUsage);
        return 2;
    }
    return asio_host::Host::Run(options);
}
