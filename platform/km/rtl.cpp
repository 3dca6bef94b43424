// Counted strings, the safe printf forms (with Windows' format rules: l is
// 32 bits, I64 and ll are 64, %ws/%ls/%S are 16-bit strings) and DbgPrint.
#include <cstdio>
#include <string>

#include "platform/km/internal.h"

namespace {

// Folds only a to z; other characters compare exactly.
char16_t Fold(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

// Formats `format` (narrow or wide characters) into 16-bit text. In the wide
// functions %s is a wide string; in the narrow ones a narrow string.
template <typename Char>
std::u16string Format(const Char* format, va_list args, bool wideFunction)
{
    std::u16string out;
    // Each byte of snprintf output becomes one 16-bit unit, with no decoding.
    auto append = [&](const std::string& text) {
        for (unsigned char c : text) out += static_cast<char16_t>(c);
    };
    for (const Char* p = format; *p; ++p) {
        if (*p != '%') {
            out += static_cast<char16_t>(*p);
            continue;
        }
        ++p;
        if (*p == '%') {
            out += u'%';
            continue;
        }
        std::string flags;
        while (*p == '-' || *p == '0' || *p == '+' || *p == ' ' || *p == '#') flags += static_cast<char>(*p++);
        int width = -1;
        // A '*' width is taken from the arguments before the value, in printf order. "%08x" gives
        // flags "0" and width 8.
        if (*p == '*') {
            width = va_arg(args, int);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') width = (width < 0 ? 0 : width * 10) + (*p++ - '0');
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
            }
        }
        enum class Size { Int, Short, Byte, Long64, Pointer } size = Size::Int;
        bool wideString = false, narrowString = false;
        for (;;) {
            // "ll" is tested before "l" so it is not read as two single l's.
            if (*p == 'l' && p[1] == 'l') {
                size = Size::Long64;
                p += 2;
            } else if (*p == 'l') {
                size = Size::Int;  // long is 32 bits on Windows
                wideString = true;
                ++p;
            } else if (*p == 'h' && p[1] == 'h') {
                size = Size::Byte;
                p += 2;
            } else if (*p == 'h') {
                // "h" marks a string as narrow, so %hs is narrow even in the wide functions.
                size = Size::Short;
                narrowString = true;
                ++p;
            } else if (*p == 'w') {
                wideString = true;
                ++p;
            } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
                size = Size::Long64;
                p += 3;
            } else if (*p == 'I' && p[1] == '3' && p[2] == '2') {
                size = Size::Int;
                p += 3;
            } else if (*p == 'I' || *p == 'z' || *p == 'j' || *p == 't') {
                size = Size::Pointer;
                ++p;
            } else {
                break;
            }
        }
        char conversion = static_cast<char>(*p);
        // A format ending after '%' or its modifiers stops the output there.
        if (conversion == 0) break;
        std::string conversionFormat = "%" + flags;
        if (width >= 0) conversionFormat += std::to_string(width);
        if (precision >= 0) conversionFormat += "." + std::to_string(precision);
        char buffer[128];
        switch (conversion) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                bool isSigned = conversion == 'd' || conversion == 'i';
                long long value;
                if (size == Size::Long64 || size == Size::Pointer) {
                    value = va_arg(args, long long);
                } else {
                    int raw = va_arg(args, int);
                    // The value is truncated to the requested size: %hhd of 200 gives -56, and %hx
                    // of 0x12345 gives 2345.
                    if (size == Size::Short)
                        raw = isSigned ? static_cast<short>(raw) : static_cast<unsigned short>(raw);
                    if (size == Size::Byte)
                        raw = isSigned ? static_cast<signed char>(raw) : static_cast<unsigned char>(raw);
                    // Unsigned values widen through unsigned, so %u of -1 gives 4294967295 rather
                    // than a sign-extended value.
                    value = isSigned ? static_cast<long long>(raw) : static_cast<long long>(static_cast<unsigned>(raw));
                }
                // Every integer is formatted as long long, so one snprintf call covers all sizes:
                // "%-5d" becomes "%-5lld".
                conversionFormat += "ll";
                conversionFormat += conversion;
                snprintf(buffer, sizeof buffer, conversionFormat.c_str(), value);
                append(buffer);
                break;
            }
            case 'p':
                // %p ignores flags, width and precision and always writes 16 uppercase hex digits.
                snprintf(buffer, sizeof buffer, "%016llX",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args, void*))));
                append(buffer);
                break;
            case 'c':
            case 'C': {
                int c = va_arg(args, int);
                // The argument becomes one 16-bit unit directly, for both %c and %C.
                out += static_cast<char16_t>(c);
                break;
            }
            case 's':
            case 'S':
            case 'Z': {
                bool wide;
                std::u16string text;
                // %Z takes a counted-string pointer and is always wide.
                if (conversion == 'Z') {
                    auto* string = va_arg(args, PCUNICODE_STRING);
                    text = km::FromUnicodeString(string);
                    wide = true;
                } else {
                    // w or l forces wide and h forces narrow; otherwise %s follows the function's
                    // width and %S the opposite. In RtlStringCbPrintfW %S is narrow; in DbgPrint
                    // %S is wide.
                    wide = wideString || (!narrowString && (conversion == 'S' ? !wideFunction : wideFunction));
                    if (wide) {
                        auto* s = va_arg(args, const char16_t*);
                        text = s ? std::u16string(s) : u"(null)";
                    } else {
                        auto* s = va_arg(args, const char*);
                        for (const char* c = s ? s : "(null)"; *c; ++c) text += static_cast<char16_t>(*c);
                    }
                }
                // Precision truncates the text; width pads it with spaces, on the right when '-'
                // is given. A '0' flag does not affect strings.
                if (precision >= 0 && text.size() > static_cast<size_t>(precision)) text.resize(precision);
                bool left = flags.find('-') != std::string::npos;
                size_t pad = width > 0 && static_cast<size_t>(width) > text.size() ? width - text.size() : 0;
                if (!left) out.append(pad, u' ');
                out += text;
                if (left) out.append(pad, u' ');
                break;
            }
            default:
                // An unknown conversion is written out as given, and no argument is consumed.
                out += u'%';
                out += static_cast<char16_t>(conversion);
                break;
        }
    }
    return out;
}

// Capacity is in characters. Null, zero or above 0x7FFFFFFF is rejected. The output is always
// terminated: capacity 4 with "hello" gives "hel" and STATUS_BUFFER_OVERFLOW.
template <typename Char>
NTSTATUS CopyOut(Char* destination, size_t capacity, const std::u16string& text)
{
    if (destination == nullptr || capacity == 0 || capacity > 0x7FFFFFFF) return STATUS_INVALID_PARAMETER;
    size_t count = text.size() < capacity - 1 ? text.size() : capacity - 1;
    for (size_t i = 0; i < count; ++i) destination[i] = static_cast<Char>(text[i]);
    destination[count] = 0;
    return count < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Narrowed messages are appended to the kernel's debug log under its log mutex.
void Log(const std::u16string& text)
{
    auto& k = km::Kernel::Current().impl();
    std::lock_guard lock(k.logMutex);
    k.debugLog.push_back(km::NarrowString(text));
}

}  // namespace

// Length is in bytes without the terminator, and MaximumLength includes it. A null source gives a
// null buffer with both lengths 0.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    size_t length = 0;
    if (SourceString) {
        while (SourceString[length]) ++length;
    }
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    DestinationString->MaximumLength = SourceString ? static_cast<USHORT>((length + 1) * sizeof(WCHAR)) : 0;
}

// Returns the difference of the first differing units, else the difference in length in
// characters: "ab" against "abc" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    size_t a = String1->Length / sizeof(WCHAR), b = String2->Length / sizeof(WCHAR);
    for (size_t i = 0; i < a && i < b; ++i) {
        char16_t x = String1->Buffer[i], y = String2->Buffer[i];
        if (CaseInSensitive) {
            x = Fold(x);
            y = Fold(y);
        }
        if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    return static_cast<LONG>(a) - static_cast<LONG>(b);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // Unequal lengths settle the answer without a comparison.
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    // The buffer goes back through ExFreePool, and the fields are reset, so a second call does
    // nothing.
    if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    // Lengths are in bytes; a destination that is too small is left untouched, and no terminator
    // is added.
    if (DestinationString->MaximumLength < SourceString->Length) return STATUS_BUFFER_OVERFLOW;
    memcpy(DestinationString->Buffer, SourceString->Buffer, SourceString->Length);
    DestinationString->Length = SourceString->Length;
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbVPrintfA(char* pszDest, SIZE_T cbDest, const char* pszFormat, va_list argList)
{
    // For narrow text, bytes and characters count the same.
    return CopyOut(pszDest, cbDest, Format(pszFormat, argList, false));
}

NTSTATUS RtlStringCbPrintfA(char* pszDest, SIZE_T cbDest, const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = CopyOut(pszDest, cbDest, Format(pszFormat, args, false));
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfA(char* pszDest, SIZE_T cchDest, const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = CopyOut(pszDest, cchDest, Format(pszFormat, args, false));
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // The byte count is turned into characters; an odd final byte is not used.
    NTSTATUS status = CopyOut(pszDest, cbDest / sizeof(WCHAR), Format(pszFormat, args, true));
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = CopyOut(pszDest, cchDest, Format(pszFormat, args, true));
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchCopyW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszSrc)
{
    // A null source copies an empty string.
    return CopyOut(pszDest, cchDest, pszSrc ? std::u16string(pszSrc) : std::u16string());
}

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszSrc)
{
    return RtlStringCchCopyW(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

// Scans at most cchMax units. No terminator within them is invalid and stores 0: with cchMax 3,
// "abc" with no terminator fails, while "ab" with one gives 2.
NTSTATUS RtlStringCchLengthW(PCWSTR psz, SIZE_T cchMax, SIZE_T* pcchLength)
{
    if (psz == nullptr) return STATUS_INVALID_PARAMETER;
    size_t length = 0;
    while (length < cchMax && psz[length]) ++length;
    if (length == cchMax) {
        if (pcchLength) *pcchLength = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (pcchLength) *pcchLength = length;
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbLengthW(PCWSTR psz, SIZE_T cbMax, SIZE_T* pcbLength)
{
    SIZE_T characters = 0;
    // cbMax is halved into characters; on failure the byte length comes back as 0.
    NTSTATUS status = RtlStringCchLengthW(psz, cbMax / sizeof(WCHAR), &characters);
    if (pcbLength) *pcbLength = characters * sizeof(WCHAR);
    return status;
}

// Formats with the narrow rules into the debug log; the result is always 0.
ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    Log(::Format(Format, args, false));
    va_end(args);
    return 0;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    // Component and level are not checked, so every message is logged.
    UNREFERENCED_PARAMETER(ComponentId);
    UNREFERENCED_PARAMETER(Level);
    va_list args;
    va_start(args, Format);
    Log(::Format(Format, args, false));
    va_end(args);
    return 0;
}
