// Model of the USBD helper library: descriptor parsing and the
// select-configuration request builder, with their documented behaviour.
// Included by kernel code: no C++ standard library.
#pragma once

#include "platform/km/nt_types.h"
#include "platform/usb/urb.h"

// Finds the first interface descriptor at or after `StartPosition` (inside the
// configuration descriptor, wTotalLength bytes) that matches every criterion
// other than -1. Returns NULL when none matches. Malformed descriptors (bLength
// below 2, running past wTotalLength) end the search instead of being read.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

// Finds the first descriptor of `DescriptorType` at or after `StartPosition`
// inside `TotalLength` bytes of `DescriptorBuffer`.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// Allocates (nonpaged pool) and formats a select-configuration URB with one
// interface information entry per list entry, each sized for its interface
// descriptor's endpoints. The list ends with an entry whose
// InterfaceDescriptor is NULL; each entry's Interface is set to its place in
// the URB. The caller frees the URB with ExFreePool. NULL on failure.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// The parts of the above that need no platform services, also used by the
// model's tests and fuzz targets.

// As USBD_ParseConfigurationDescriptorEx, but never reads beyond
// `bufferLength` bytes of the buffer, even if wTotalLength claims more.
PUSB_INTERFACE_DESCRIPTOR UsbdParseInterfaceDescriptorBounded(const USB_CONFIGURATION_DESCRIPTOR* configuration,
                                                              SIZE_T bufferLength, const void* startPosition,
                                                              LONG interfaceNumber, LONG alternateSetting,
                                                              LONG interfaceClass, LONG interfaceSubClass,
                                                              LONG interfaceProtocol);

// Bytes of the select-configuration URB for `interfaceList`; 0 if it would not
// fit the 16-bit URB length.
SIZE_T UsbdConfigurationRequestSize(const USBD_INTERFACE_LIST_ENTRY* interfaceList);

// Formats a zeroed buffer of UsbdConfigurationRequestSize(interfaceList) bytes.
void UsbdFormatConfigurationRequest(PURB urb, SIZE_T size, PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                    PUSBD_INTERFACE_LIST_ENTRY interfaceList);
