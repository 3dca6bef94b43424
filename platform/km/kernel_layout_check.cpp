// Layout facts driver code relies on, checked against the real kernel headers
// in the Windows build and against the model in the model build: the same
// source must compile and hold in both.
#include "platform/kernel.h"

static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES is 64 bytes");
static_assert(sizeof(ULONG) == 4 && sizeof(PVOID) == 8 && sizeof(WCHAR) == 2, "LLP64");
static_assert(offsetof(INTERFACE, Context) == 8 && offsetof(INTERFACE, InterfaceDereference) == 24, "INTERFACE prefix");
// Device-control parameters overlay the generic arguments.
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument3));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4));
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(STATUS_MORE_PROCESSING_REQUIRED == (NTSTATUS)0xC0000016L);
static_assert(STATUS_DELETE_PENDING == (NTSTATUS)0xC0000056L);
static_assert(PF_SSSE3_INSTRUCTIONS_AVAILABLE == 36 && PF_SSE4_1_INSTRUCTIONS_AVAILABLE == 37);

// A user copy and a wide literal as driver code writes them.
NTSTATUS KernelDriverCheckCopy(PVOID destination, const void* userSource, SIZE_T length)
{
    static const WCHAR name[] = WSTR("MixerNODRAL100");
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, name);
    return value.Length == 28 ? KmCopyFromUser(destination, userSource, length) : STATUS_UNSUCCESSFUL;
}
