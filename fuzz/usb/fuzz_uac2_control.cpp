// Any control request the host sends must get an answer or a stall from the
// simulated device, never a crash or a write beyond wLength.
#include <cstring>
#include <vector>

#include "sim/uac2_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sim::Uac2Device device;
    // Requests of 8 setup bytes each, followed by their OUT data when there is some.
    while (size >= 8) {
        sim::SetupPacket setup{data[0], data[1], uint16_t(data[2] | data[3] << 8), uint16_t(data[4] | data[5] << 8),
                               uint16_t((data[6] | data[7] << 8) & 0x3FF)};
        data += 8;
        size -= 8;
        std::vector<uint8_t> buffer(setup.wLength, 0);
        if (!(setup.bmRequestType & 0x80)) {
            const size_t take = std::min<size_t>(size, setup.wLength);
            if (take > 0) std::memcpy(buffer.data(), data, take);
            data += take;
            size -= take;
        }
        const sim::ControlResult result = device.Control(setup, buffer.data());
        if (result.length > setup.wLength) __builtin_trap();
    }
    return 0;
}
