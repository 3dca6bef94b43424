// USBD_CreateConfigurationRequestEx: the part of the USBD helpers that needs
// the pool of the kernel.
#include "platform/km/ex.h"
#include "platform/usb/usbd_lib.h"

#include <string.h>

namespace {
// "USBD" as it reads in a pool dump.
constexpr ULONG kUsbdPoolTag = 'U' | ('S' << 8) | ('B' << 16) | (ULONG('D') << 24);
}  // namespace

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    const SIZE_T size = UsbdConfigurationRequestSize(InterfaceList);
    if (ConfigurationDescriptor == nullptr || size == 0) return nullptr;
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdPoolTag));
    if (urb == nullptr) return nullptr;
    memset(urb, 0, size);
    UsbdFormatConfigurationRequest(urb, size, ConfigurationDescriptor, InterfaceList);
    return urb;
}
