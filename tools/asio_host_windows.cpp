// nodral-asio-host.exe: the ASIO host program as a Windows console program.
#include "tools/asio_host.h"

int main(int argc, char** argv)
{
    return asio_host::Main(argc, argv, &asio_host::Host::Run);
}
