// Model of the USB request blocks (URBs) a client driver sends to the USB
// driver stack, written from their documented x64 layouts: function codes,
// USBD status values, pipe and interface information, the request structures
// and the builder helpers of the usbdlib header. Included by kernel code: no
// C++ standard library.
#pragma once

#include "platform/km/nt_types.h"
#include "platform/usb/usb_descriptors.h"

// ---------------------------------------------------------------- status
using USBD_STATUS = LONG;

// Turns an unsigned literal into the signed LONG type, so values with the top bit set, such as
// 0xC0000001, become negative LONG constants.
inline constexpr USBD_STATUS UsbdStatusValue(ULONG value)
{
    return static_cast<USBD_STATUS>(value);
}

// Zero: the top two bits are 00, so USBD_SUCCESS is true and USBD_PENDING is false.
inline constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0x00000000;
// The top bits are 01, so USBD_PENDING is true. Its LONG value is positive, so USBD_SUCCESS is
// true as well.
inline constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
// This and the other 0xC... values have top bits 11, so USBD_ERROR and USBD_HALTED are both true.
inline constexpr USBD_STATUS USBD_STATUS_CRC = UsbdStatusValue(0xC0000001);
inline constexpr USBD_STATUS USBD_STATUS_BTSTUFF = UsbdStatusValue(0xC0000002);
inline constexpr USBD_STATUS USBD_STATUS_DATA_TOGGLE_MISMATCH = UsbdStatusValue(0xC0000003);
inline constexpr USBD_STATUS USBD_STATUS_STALL_PID = UsbdStatusValue(0xC0000004);
inline constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = UsbdStatusValue(0xC0000005);
inline constexpr USBD_STATUS USBD_STATUS_PID_CHECK_FAILURE = UsbdStatusValue(0xC0000006);
inline constexpr USBD_STATUS USBD_STATUS_UNEXPECTED_PID = UsbdStatusValue(0xC0000007);
inline constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = UsbdStatusValue(0xC0000008);
inline constexpr USBD_STATUS USBD_STATUS_DATA_UNDERRUN = UsbdStatusValue(0xC0000009);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = UsbdStatusValue(0xC000000C);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_UNDERRUN = UsbdStatusValue(0xC000000D);
inline constexpr USBD_STATUS USBD_STATUS_NOT_ACCESSED = UsbdStatusValue(0xC000000F);
inline constexpr USBD_STATUS USBD_STATUS_FIFO = UsbdStatusValue(0xC0000010);
inline constexpr USBD_STATUS USBD_STATUS_XACT_ERROR = UsbdStatusValue(0xC0000011);
inline constexpr USBD_STATUS USBD_STATUS_BABBLE_DETECTED = UsbdStatusValue(0xC0000012);
inline constexpr USBD_STATUS USBD_STATUS_DATA_BUFFER_ERROR = UsbdStatusValue(0xC0000013);
inline constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = UsbdStatusValue(0xC0000030);
// 0x80000200 has top bits 10, so USBD_ERROR is true but USBD_HALTED is false. The same holds for
// every 0x8... value down to ERROR_SHORT_TRANSFER.
inline constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = UsbdStatusValue(0x80000200);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = UsbdStatusValue(0x80000300);
inline constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = UsbdStatusValue(0x80000400);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = UsbdStatusValue(0x80000600);
inline constexpr USBD_STATUS USBD_STATUS_NO_BANDWIDTH = UsbdStatusValue(0x80000700);
inline constexpr USBD_STATUS USBD_STATUS_INTERNAL_HC_ERROR = UsbdStatusValue(0x80000800);
inline constexpr USBD_STATUS USBD_STATUS_ERROR_SHORT_TRANSFER = UsbdStatusValue(0x80000900);
// Back to 0xC... values: each status from here on is both an error and halted.
inline constexpr USBD_STATUS USBD_STATUS_BAD_START_FRAME = UsbdStatusValue(0xC0000A00);
inline constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED = UsbdStatusValue(0xC0000B00);
inline constexpr USBD_STATUS USBD_STATUS_FRAME_CONTROL_OWNED = UsbdStatusValue(0xC0000C00);
inline constexpr USBD_STATUS USBD_STATUS_FRAME_CONTROL_NOT_OWNED = UsbdStatusValue(0xC0000D00);
inline constexpr USBD_STATUS USBD_STATUS_NOT_SUPPORTED = UsbdStatusValue(0xC0000E00);
inline constexpr USBD_STATUS USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR = UsbdStatusValue(0xC0000F00);
inline constexpr USBD_STATUS USBD_STATUS_INSUFFICIENT_RESOURCES = UsbdStatusValue(0xC0001000);
inline constexpr USBD_STATUS USBD_STATUS_SET_CONFIG_FAILED = UsbdStatusValue(0xC0002000);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_TOO_SMALL = UsbdStatusValue(0xC0003000);
inline constexpr USBD_STATUS USBD_STATUS_INTERFACE_NOT_FOUND = UsbdStatusValue(0xC0004000);
inline constexpr USBD_STATUS USBD_STATUS_INAVLID_PIPE_FLAGS = UsbdStatusValue(0xC0005000);
inline constexpr USBD_STATUS USBD_STATUS_TIMEOUT = UsbdStatusValue(0xC0006000);
inline constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = UsbdStatusValue(0xC0007000);
inline constexpr USBD_STATUS USBD_STATUS_STATUS_NOT_MAPPED = UsbdStatusValue(0xC0008000);
inline constexpr USBD_STATUS USBD_STATUS_CANCELED = UsbdStatusValue(0xC0010000);
inline constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_BY_HW = UsbdStatusValue(0xC0020000);
inline constexpr USBD_STATUS USBD_STATUS_ISO_TD_ERROR = UsbdStatusValue(0xC0030000);
inline constexpr USBD_STATUS USBD_STATUS_ISO_NA_LATE_USBPORT = UsbdStatusValue(0xC0040000);
inline constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_LATE = UsbdStatusValue(0xC0050000);

// The two top bits classify a status: 00 success, 01 pending, 1x error
// (11: the endpoint is halted).
inline constexpr bool USBD_SUCCESS(USBD_STATUS status)
{
    // The test is on the sign: pending (0x40000000) counts as success too, because its top bit is
    // clear.
    return status >= 0;
}
inline constexpr bool USBD_PENDING(USBD_STATUS status)
{
    // Shifting right 30 leaves only the top two bits, so 0x40000000 gives 1 and the success value
    // 0 gives 0.
    return (static_cast<ULONG>(status) >> 30) == 1;
}
inline constexpr bool USBD_ERROR(USBD_STATUS status)
{
    // Every status with the top bit set is negative as a LONG, which covers both 10 and 11.
    return status < 0;
}
inline constexpr bool USBD_HALTED(USBD_STATUS status)
{
    // 0xC0000004 shifted right 30 gives 3, so it is halted; 0x80000300 gives 2, so it is an error
    // that is not halted.
    return (static_cast<ULONG>(status) >> 30) == 3;
}

// ---------------------------------------------------------------- handles, pipes, interfaces
using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// The enumerators take 0 to 3 in this order.
enum USBD_PIPE_TYPE { UsbdPipeTypeControl, UsbdPipeTypeIsochronous, UsbdPipeTypeBulk, UsbdPipeTypeInterrupt };

inline constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;  // one page

// 2+1+1 bytes, a 4-byte enum, an 8-byte handle and two ULONGs add up to 24 bytes with no padding.
struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

// Eight one-byte or two-byte fields fill 8 bytes, the handle ends at 16, and NumberOfPipes ends at
// 20. Pipes is padded to offset 24 for its pointer member, which gives 48 bytes with one pipe.
struct USBD_INTERFACE_INFORMATION {
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // Declared with one element; the real count is NumberOfPipes, and the block's true size is
    // given by GET_USBD_INTERFACE_SIZE.
    USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

// Three 4-byte fields, 12 bytes, with no padding.
struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
};
using PUSBD_ISO_PACKET_DESCRIPTOR = USBD_ISO_PACKET_DESCRIPTOR*;

// Two x64 pointers, 16 bytes.
struct USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

// ---------------------------------------------------------------- function codes
inline constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
inline constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
inline constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
inline constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
inline constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
inline constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
inline constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE = 0x000C;
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_DEVICE = 0x000D;
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 0x000E;
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
inline constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013;
inline constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 0x0014;
inline constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 0x0015;
inline constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
inline constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
inline constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
inline constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
inline constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
inline constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
// An alias with the same value, 0x001E, as SYNC_RESET_PIPE_AND_CLEAR_STALL.
inline constexpr USHORT URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
inline constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
inline constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024;
inline constexpr USHORT URB_FUNCTION_GET_CONFIGURATION = 0x0026;
inline constexpr USHORT URB_FUNCTION_GET_INTERFACE = 0x0027;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE = 0x0030;
inline constexpr USHORT URB_FUNCTION_SYNC_CLEAR_STALL = 0x0031;

// ---------------------------------------------------------------- transfer flags
inline constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
inline constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
inline constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;
inline constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 8;

// Returns true for IN; for example, flags 3 (IN together with SHORT_TRANSFER_OK) gives true.
inline constexpr bool USBD_TRANSFER_DIRECTION(ULONG flags)
{
    return (flags & USBD_TRANSFER_DIRECTION_IN) != 0;
}

// ---------------------------------------------------------------- request structures
struct URB;
using PURB = URB*;

// Length is the byte size of the whole request and Function is its function code, which is what
// the builders set. The fields add up to 20 bytes, padded to 24.
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Private area of the host controller driver.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// The 24-byte header and two pointers put Interface at offset 40. With one 48-byte interface the
// struct is 88 bytes; longer requests carry further interfaces after it.
struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // NULL: unconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // one per interface, each Interface.Length long
};

// The header and the handle put Interface at offset 32, giving 80 bytes with one pipe.
struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// The header, an 8-byte handle and a ULONG reach 36 bytes, padded to 40.
struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

// 24 plus 4 is 28, padded to 32.
struct _URB_GET_CURRENT_FRAME_NUMBER {
    _URB_HEADER Hdr;
    ULONG FrameNumber;
};

// The handle ends at 32 and the two ULONGs at 40. The buffer, MDL and link pointers end at 64, the
// 64-byte HCD area ends at 128, and the setup packet ends at 136.
struct _URB_CONTROL_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

// Reserved (8 bytes) and Reserved0 put TransferBufferLength at 36. After the HCD area ends at 128,
// Reserved1 takes 128 to 130, so Index lands at 130 and the total is 136.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

// Same layout as the descriptor request up to 128: the reserved-bits byte is at 128, Request at
// 129, then Value, Index and Reserved1 finish at 136.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// The fixed part matches the control transfer up to 128. StartFrame, NumberOfPackets and
// ErrorCount end at 140, and the 4-byte-aligned IsoPacket array starts there.
struct _URB_ISOCH_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    URB* UrbLink;
    _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    // Declared with one element; NumberOfPackets gives the real count, and GET_ISO_URB_SIZE gives
    // the matching size.
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// Every member starts with _URB_HEADER, so the header can be read through any member. Which member
// is valid depends on Hdr.Function. The union is as large as its largest member, the 152-byte
// isochronous request.
struct URB {
    union {
        _URB_HEADER UrbHeader;
        _URB_SELECT_INTERFACE UrbSelectInterface;
        _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        _URB_PIPE_REQUEST UrbPipeRequest;
        _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        _URB_CONTROL_TRANSFER UrbControlTransfer;
        _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    };
};

// The layouts the drivers depend on (x64).
static_assert(sizeof(_URB_HEADER) == 24);
// 24 = 2 + 1 + 1 + 4 (enum) + 8 (handle) + 4 + 4.
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16);
static_assert(sizeof(_URB_HCD_AREA) == 64);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(sizeof(_URB_SELECT_CONFIGURATION) == 88);
static_assert(offsetof(_URB_SELECT_INTERFACE, Interface) == 32);
static_assert(sizeof(_URB_SELECT_INTERFACE) == 80);
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);
static_assert(sizeof(_URB_GET_CURRENT_FRAME_NUMBER) == 32);
static_assert(sizeof(_URB_CONTROL_TRANSFER) == 136);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == 36);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129);
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(offsetof(_URB_ISOCH_TRANSFER, StartFrame) == 128);
// 128 + 3 × 4 = 140, and with one 12-byte packet the struct is 152 bytes.
static_assert(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) == 140);
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152);

// ---------------------------------------------------------------- sizes of the variable-length requests
// Interface information with room for `numEndpoints` pipes (the header alone
// for an interface without endpoints).
inline constexpr SIZE_T GET_USBD_INTERFACE_SIZE(ULONG numEndpoints)
{
    // 24 bytes of header plus 24 per pipe: 0 pipes gives 24 and 3 pipes gives 96.
    return offsetof(USBD_INTERFACE_INFORMATION, Pipes) + numEndpoints * sizeof(USBD_PIPE_INFORMATION);
}
inline constexpr SIZE_T GET_SELECT_INTERFACE_REQUEST_SIZE(ULONG numPipes)
{
    // With 2 pipes: 32 + 24 + 48 = 104, which the assertion below writes as 56 + 48.
    return offsetof(_URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(numPipes);
}
inline constexpr SIZE_T GET_ISO_URB_SIZE(ULONG numPackets)
{
    // With 8 packets: 140 + 8 × 12 = 236. With one packet the result equals
    // sizeof(_URB_ISOCH_TRANSFER), 152.
    return offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + numPackets * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}
static_assert(GET_USBD_INTERFACE_SIZE(3) == 24 + 24 * 3);
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 56 + 24 * 2);

// ---------------------------------------------------------------- builders
inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMDL,
                                         ULONG transferBufferLength, PURB link)
{
    // Only the fields assigned below are written. Status, the device handle and the reserved
    // fields keep whatever the caller left in the URB.
    auto& r = *reinterpret_cast<_URB_CONTROL_DESCRIPTOR_REQUEST*>(urb);
    r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    r.Hdr.Length = length;
    r.TransferBufferLength = transferBufferLength;
    r.TransferBufferMDL = transferBufferMDL;
    r.TransferBuffer = transferBuffer;
    r.DescriptorType = descriptorType;
    r.Index = descriptorIndex;
    r.LanguageId = languageId;
    r.UrbLink = link;
}

inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor)
{
    // Through the request's own type: the URB may be shorter than the union.
    auto* r = reinterpret_cast<_URB_SELECT_CONFIGURATION*>(urb);
    // TransferFlags is not touched, so its direction bit stays as the caller set it.
    r->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    r->Hdr.Length = length;
    r->ConfigurationDescriptor = configurationDescriptor;
}

inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length, USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting)
{
    auto* r = reinterpret_cast<_URB_SELECT_INTERFACE*>(urb);
    r->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    r->Hdr.Length = length;
    r->Interface.AlternateSetting = alternateSetting;
    r->Interface.InterfaceNumber = interfaceNumber;
    // Interface.Length is whatever remains after the 32-byte fixed part: a length of 104 from
    // GET_SELECT_INTERFACE_REQUEST_SIZE(2) gives 72, which is GET_USBD_INTERFACE_SIZE(2).
    r->Interface.Length = static_cast<USHORT>(length - offsetof(_URB_SELECT_INTERFACE, Interface));
    r->ConfigurationHandle = configurationHandle;
}

// Class and vendor requests: `function` is one of the URB_FUNCTION_CLASS_* or
// URB_FUNCTION_VENDOR_* codes.
inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags, UCHAR reservedBits,
                                  UCHAR request, USHORT value, USHORT index, PVOID transferBuffer,
                                  PMDL transferBufferMDL, ULONG transferBufferLength, PURB link)
{
    // The same struct serves both class and vendor requests; Hdr.Function alone tells them apart.
    auto& r = *reinterpret_cast<_URB_CONTROL_VENDOR_OR_CLASS_REQUEST*>(urb);
    r.Hdr.Function = function;
    r.Hdr.Length = length;
    r.TransferBufferLength = transferBufferLength;
    r.TransferBufferMDL = transferBufferMDL;
    r.TransferBuffer = transferBuffer;
    // RequestTypeReservedBits is copied as given, next to Request, Value and Index, which are the
    // request's own fields; no setup packet is built here.
    r.RequestTypeReservedBits = reservedBits;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    r.TransferFlags = transferFlags;
    r.UrbLink = link;
}
