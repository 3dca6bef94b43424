// nodral-asio-host.exe: the ASIO host program as a Windows console program.
#include "tools/asio_host.h"

int main(int argc, char** argv)
{
    // Lateness is judged on timeGetTime: millisecond steps, not the default 15.6 ms.
    timeBeginPeriod(1);
    const int result = asio_host::Main(argc, argv, &asio_host::Host::Run);
    timeEndPeriod(1);
    return result;
}
