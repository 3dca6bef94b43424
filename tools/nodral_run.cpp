// The main job's runner. Until the machine model boots the driver stack it
// reports what the build provides.
#include <cstdio>

#include "shared/control_codes.h"
#include "shared/settings_block.h"

int main()
{
    const nodral::SettingsBlock defaults = nodral::DefaultSettings();
    std::printf("Nodral driver package, model build\n");
    std::printf("control codes: CONTROL 0x%08X, INVERTED_IO 0x%08X\n", IOCTL_PAV_WDMIO_CONTROL,
                IOCTL_PAV_WDMIO_INVERTED_IO);
    std::printf("default settings: %u Hz, %u frames per period, %u transfers in flight\n", defaults.sampleRate,
                defaults.bufferSize, defaults.latency);
    std::printf("the simulated device and driver stack are not built yet\n");
    return 0;
}
