// Descriptor parsing and select-configuration formatting (no platform
// services; the pool allocation lives in usbd_create_request.cpp).
#include "platform/usb/usbd_lib.h"

#include <string.h>

namespace {

// Walks the descriptors in [position, end) and returns the first one `accept`
// takes. A descriptor shorter than its own header or longer than what is left
// ends the walk: a device's bytes are never trusted to stay in bounds.
template <typename Accept>
const UCHAR* FindDescriptor(const UCHAR* position, const UCHAR* end, Accept accept)
{
    // At least two bytes must remain to read a header; a lone trailing byte ends the walk with
    // null rather than a partial read.
    while (position < end && end - position >= static_cast<ptrdiff_t>(sizeof(USB_COMMON_DESCRIPTOR))) {
        const UCHAR length = position[0];
        // A bLength of 0 would never advance and 1 would land inside the header; one larger than
        // what remains, say 9 with 5 bytes left, would read past end.
        if (length < sizeof(USB_COMMON_DESCRIPTOR) || length > end - position) return nullptr;
        // `accept` runs only once `length` bytes are known to lie inside the range, so it may read
        // up to `length` bytes of `d`.
        if (accept(position, length)) return position;
        position += length;
    }
    return nullptr;
}

// -1 is the wildcard; any other wanted value outside 0..255 can never equal a byte and so matches
// nothing.
bool Matches(LONG wanted, UCHAR actual)
{
    return wanted == -1 || wanted == actual;
}

}  // namespace

PUSB_INTERFACE_DESCRIPTOR UsbdParseInterfaceDescriptorBounded(const USB_CONFIGURATION_DESCRIPTOR* configuration,
                                                              SIZE_T bufferLength, const void* startPosition,
                                                              LONG interfaceNumber, LONG alternateSetting,
                                                              LONG interfaceClass, LONG interfaceSubClass,
                                                              LONG interfaceProtocol)
{
    // The buffer must hold the 9-byte configuration header before wTotalLength can be read.
    if (configuration == nullptr || bufferLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return nullptr;
    const UCHAR* base = reinterpret_cast<const UCHAR*>(configuration);
    SIZE_T total = configuration->wTotalLength;
    // wTotalLength is clamped to the buffer: a claim of 100 bytes in a 64-byte buffer walks only
    // 64.
    if (total > bufferLength) total = bufferLength;
    const UCHAR* end = base + total;
    const UCHAR* start = startPosition ? static_cast<const UCHAR*>(startPosition) : base;
    // The walk tests the descriptor at `start` itself, so passing back a previous result finds it
    // again; callers step past it to continue.
    if (start < base || start >= end) return nullptr;

    const UCHAR* found = FindDescriptor(start, end, [&](const UCHAR* d, UCHAR length) {
        // A descriptor typed as interface but shorter than 9 bytes is skipped, so its fields are
        // never read beyond its bLength.
        if (d[1] != USB_INTERFACE_DESCRIPTOR_TYPE || length < sizeof(USB_INTERFACE_DESCRIPTOR)) return false;
        const auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
        return Matches(interfaceNumber, i->bInterfaceNumber) && Matches(alternateSetting, i->bAlternateSetting) &&
               Matches(interfaceClass, i->bInterfaceClass) && Matches(interfaceSubClass, i->bInterfaceSubClass) &&
               Matches(interfaceProtocol, i->bInterfaceProtocol);
    });
    // The library's signature returns a mutable pointer into the caller's buffer; a miss passes
    // through as null.
    return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR*>(found));
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    // The documented contract: the buffer holds wTotalLength bytes.
    if (ConfigurationDescriptor == nullptr) return nullptr;
    // Here wTotalLength serves as the buffer length too, so the walk is bounded only by what the
    // descriptor itself claims.
    return UsbdParseInterfaceDescriptorBounded(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength,
                                               StartPosition, InterfaceNumber, AlternateSetting, InterfaceClass,
                                               InterfaceSubClass, InterfaceProtocol);
}

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType)
{
    if (DescriptorBuffer == nullptr) return nullptr;
    const UCHAR* base = static_cast<const UCHAR*>(DescriptorBuffer);
    const UCHAR* end = base + TotalLength;
    const UCHAR* start = StartPosition ? static_cast<const UCHAR*>(StartPosition) : base;
    // A TotalLength of 0 makes end equal base, so every start is rejected and null comes back.
    if (start < base || start >= end) return nullptr;
    const UCHAR* found =
        FindDescriptor(start, end, [&](const UCHAR* d, UCHAR) { return d[1] == static_cast<UCHAR>(DescriptorType); });
    return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR*>(found));
}

SIZE_T UsbdConfigurationRequestSize(const USBD_INTERFACE_LIST_ENTRY* interfaceList)
{
    if (interfaceList == nullptr) return 0;
    // The size starts with the fixed part ahead of the Interface array; each list entry up to the
    // null InterfaceDescriptor adds an entry sized for its endpoint count.
    SIZE_T size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (const USBD_INTERFACE_LIST_ENTRY* entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
        // The URB header's length is 16 bits (see the cast in UsbdFormatConfigurationRequest); 0
        // reports overflow, and USBD_CreateConfigurationRequestEx treats it as failure.
        if (size > 0xFFFF) return 0;
    }
    return size;
}

void UsbdFormatConfigurationRequest(PURB urb, SIZE_T size, PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                    PUSBD_INTERFACE_LIST_ENTRY interfaceList)
{
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), configurationDescriptor);
    // Interface entries are packed back to back, each info->Length bytes long, so the next starts
    // right after the previous one's pipes.
    UCHAR* position = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        const USB_INTERFACE_DESCRIPTOR* d = entry->InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(position);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        // Only these pipe fields are set; every other field relies on the buffer having been
        // zeroed first.
        for (ULONG pipe = 0; pipe < d->bNumEndpoints; ++pipe) {
            info->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[pipe].PipeFlags = 0;
        }
        // Each list entry's Interface points into the URB and stays valid only while the URB does.
        entry->Interface = info;
        position += info->Length;
    }
}
