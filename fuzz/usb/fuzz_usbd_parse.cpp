// Configuration descriptors from a device are untrusted: walking them, and
// sizing a select-configuration request from what was found, must stay inside
// the bytes given.
#include <cstring>
#include <vector>

#include "platform/usb/usbd_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);  // exactly `size`, so overreads are caught
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());

    USBD_INTERFACE_LIST_ENTRY list[33] = {};
    int found = 0;
    for (PUSB_INTERFACE_DESCRIPTOR d = UsbdParseInterfaceDescriptorBounded(config, size, nullptr, -1, -1, -1, -1, -1);
         d != nullptr && found < 32; d = UsbdParseInterfaceDescriptorBounded(
                                         config, size, reinterpret_cast<PUCHAR>(d) + d->bLength, -1, -1, -1, -1, -1)) {
        list[found++].InterfaceDescriptor = d;
        UsbdParseInterfaceDescriptorBounded(config, size, config, d->bInterfaceNumber, d->bAlternateSetting, -1, -1,
                                            -1);
    }
    // The Windows-named forms trust wTotalLength; give them only buffers that hold it.
    if (size >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && config->wTotalLength <= size) {
        USBD_ParseConfigurationDescriptorEx(config, config, 1, 1, -1, -1, -1);
        for (auto* e = USBD_ParseDescriptors(config, config->wTotalLength, config, USB_ENDPOINT_DESCRIPTOR_TYPE);
             e != nullptr;
             e = USBD_ParseDescriptors(config, config->wTotalLength, reinterpret_cast<PUCHAR>(e) + e->bLength,
                                       USB_ENDPOINT_DESCRIPTOR_TYPE)) {
        }
    }

    const SIZE_T requestSize = UsbdConfigurationRequestSize(list);
    if (requestSize != 0 && size >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        std::vector<uint64_t> urb((requestSize + 7) / 8, 0);
        UsbdFormatConfigurationRequest(reinterpret_cast<PURB>(urb.data()), requestSize, config, list);
    }
    return 0;
}
