// Model of the run-time library's counted strings, memory helpers, the safe
// string printf forms and the kernel debugger output.
// No C++ standard library: this header is included by kernel code.
#pragma once

#include <stdarg.h>
#include <string.h>

#include "platform/km/ntstatus.h"

struct UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

inline void RtlCopyMemory(void* Destination, const void* Source, SIZE_T Length)
{
    memcpy(Destination, Source, Length);
}
inline void RtlMoveMemory(void* Destination, const void* Source, SIZE_T Length)
{
    memmove(Destination, Source, Length);
}
inline void RtlZeroMemory(void* Destination, SIZE_T Length)
{
    memset(Destination, 0, Length);
}
inline void RtlFillMemory(void* Destination, SIZE_T Length, UCHAR Fill)
{
    memset(Destination, Fill, Length);
}
inline SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length)
{
    const UCHAR* a = static_cast<const UCHAR*>(Source1);
    const UCHAR* b = static_cast<const UCHAR*>(Source2);
    SIZE_T same = 0;
    while (same < Length && a[same] == b[same]) ++same;
    return same;
}
inline bool RtlEqualMemory(const void* Source1, const void* Source2, SIZE_T Length)
{
    return memcmp(Source1, Source2, Length) == 0;
}

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// Frees a string whose buffer the system allocated (IoRegisterDeviceInterface).
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);

// Safe string printf forms: the result is always terminated; a truncated
// result returns STATUS_BUFFER_OVERFLOW. %ws and %ls take 16-bit strings.
NTSTATUS RtlStringCbPrintfA(char* pszDest, SIZE_T cbDest, const char* pszFormat, ...);
NTSTATUS RtlStringCchPrintfA(char* pszDest, SIZE_T cchDest, const char* pszFormat, ...);
NTSTATUS RtlStringCbVPrintfA(char* pszDest, SIZE_T cbDest, const char* pszFormat, va_list argList);
NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCbCopyW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszSrc);
NTSTATUS RtlStringCchCopyW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszSrc);
NTSTATUS RtlStringCbLengthW(PCWSTR psz, SIZE_T cbMax, SIZE_T* pcbLength);
NTSTATUS RtlStringCchLengthW(PCWSTR psz, SIZE_T cchMax, SIZE_T* pcchLength);

// Kernel debugger output, captured by the machine.
inline constexpr ULONG DPFLTR_IHVDRIVER_ID = 77;
inline constexpr ULONG DPFLTR_IHVAUDIO_ID = 83;
inline constexpr ULONG DPFLTR_DEFAULT_ID = 101;
inline constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
inline constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
inline constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
inline constexpr ULONG DPFLTR_INFO_LEVEL = 3;
ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
