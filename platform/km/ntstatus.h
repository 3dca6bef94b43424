// Status values of the kernel, with the numeric values Windows uses.
// No C++ standard library: this header is included by kernel code.
#pragma once

#include "platform/km/nt_types.h"

// Turns the unsigned hex form of a status into the signed NTSTATUS. Values with the top bit set
// become negative, so 0xC0000001 compares below zero. Being constexpr, every constant below is
// fixed at compile time.
inline constexpr NTSTATUS NtStatusValue(uint32_t value)
{
    return static_cast<NTSTATUS>(value);
}

inline constexpr NTSTATUS STATUS_SUCCESS = NtStatusValue(0x00000000);
// Shares the value 0 with STATUS_SUCCESS, so the two compare equal.
inline constexpr NTSTATUS STATUS_WAIT_0 = NtStatusValue(0x00000000);
inline constexpr NTSTATUS STATUS_TIMEOUT = NtStatusValue(0x00000102);
inline constexpr NTSTATUS STATUS_PENDING = NtStatusValue(0x00000103);
inline constexpr NTSTATUS STATUS_REPARSE = NtStatusValue(0x00000104);
inline constexpr NTSTATUS STATUS_MORE_ENTRIES = NtStatusValue(0x00000105);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = NtStatusValue(0x40000000);
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NtStatusValue(0x80000005);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = NtStatusValue(0x8000001A);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatusValue(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatusValue(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = NtStatusValue(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = NtStatusValue(0xC0000004);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = NtStatusValue(0xC0000005);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = NtStatusValue(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatusValue(0xC000000D);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = NtStatusValue(0xC00000F0);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = NtStatusValue(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NtStatusValue(0xC0000010);
inline constexpr NTSTATUS STATUS_NO_MEMORY = NtStatusValue(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = NtStatusValue(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatusValue(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = NtStatusValue(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NtStatusValue(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NtStatusValue(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NtStatusValue(0xC0000035);
inline constexpr NTSTATUS STATUS_DATA_OVERRUN = NtStatusValue(0xC000003C);
inline constexpr NTSTATUS STATUS_DATA_LATE_ERROR = NtStatusValue(0xC000003D);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = NtStatusValue(0xC0000056);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatusValue(0xC000009A);
inline constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = NtStatusValue(0xC000009C);
inline constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = NtStatusValue(0xC0000182);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = NtStatusValue(0xC000009D);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = NtStatusValue(0xC00000A3);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = NtStatusValue(0xC00000BB);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = NtStatusValue(0xC00000E5);
inline constexpr NTSTATUS STATUS_CANCELLED = NtStatusValue(0xC0000120);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = NtStatusValue(0xC0000184);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = NtStatusValue(0xC00002B6);
inline constexpr NTSTATUS STATUS_NOT_FOUND = NtStatusValue(0xC0000225);
inline constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = NtStatusValue(0xC00000C0);
inline constexpr NTSTATUS STATUS_NO_MATCH = NtStatusValue(0xC0000272);
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = NtStatusValue(0xC0000016);
// An alias of STATUS_SUCCESS, not a separate code, so a completion routine returning either one is
// indistinguishable.
inline constexpr NTSTATUS STATUS_CONTINUE_COMPLETION = STATUS_SUCCESS;
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = NtStatusValue(0xC00000B5);

// Tests only the sign. Informational codes such as 0x40000000 (STATUS_OBJECT_NAME_EXISTS)
// therefore count as success. Warnings such as 0x80000005 and errors such as 0xC0000001 are
// negative and count as failure.
inline constexpr bool NT_SUCCESS(NTSTATUS status)
{
    return status >= 0;
}
// Shifting by 30 leaves the two severity bits, a value from 0 to 3. Casting to uint32_t first
// makes the shift logical, so a negative status does not sign-extend. Example: 0x40000000 >> 30 =
// 1.
inline constexpr bool NT_INFORMATION(NTSTATUS status)
{
    return (static_cast<uint32_t>(status) >> 30) == 1;
}
inline constexpr bool NT_WARNING(NTSTATUS status)
{
    // Severity 2. For example, 0x80000005 >> 30 = 2. Such a status is also negative, so NT_SUCCESS
    // rejects it.
    return (static_cast<uint32_t>(status) >> 30) == 2;
}
inline constexpr bool NT_ERROR(NTSTATUS status)
{
    // Severity 3. For example, 0xC0000022 >> 30 = 3.
    return (static_cast<uint32_t>(status) >> 30) == 3;
}
