// Runs under Wine: the safe user copies and the guarded user mapping of the
// Windows build, linked from the very objects the kernel image links, on
// addresses that fault for real. The kernel exports they call are stood in for
// by routines with the kernel's behaviour: the probes check the range against
// the highest user address and raise as the kernel does (ProbeForWrite also
// touches each page for writing), the mapping returns an address, NULL or
// raises. Prints one line a case and "N passed, M failed"; exits 1 on failure.
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>

typedef struct _MDL* PMDL;
#include "platform/km/user_copy.h"

namespace {

constexpr NTSTATUS kAccessViolation = NTSTATUS(0xC0000005);
constexpr NTSTATUS kMisaligned = NTSTATUS(0x80000002);
constexpr NTSTATUS kInsufficientResources = NTSTATUS(0xC000009A);
constexpr NTSTATUS kSuccess = 0;
// MmUserProbeAddress on x64: the probes refuse any range that reaches it.
constexpr ULONG_PTR kUserProbeAddress = 0x7FFFFFFF0000;

void Raise(NTSTATUS code)
{
    RaiseException(DWORD(code), 0, 0, nullptr);
}

void Probe(const void* address, SIZE_T length, ULONG alignment)
{
    if (length == 0) return;
    const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(address);
    if ((start & (alignment - 1)) != 0) Raise(kMisaligned);
    if (start + length < start || start + length > kUserProbeAddress) Raise(kAccessViolation);
}

void NTAPI StandInProbeForRead(const void* address, SIZE_T length, ULONG alignment)
{
    Probe(address, length, alignment);
}

void NTAPI StandInProbeForWrite(void* address, SIZE_T length, ULONG alignment)
{
    Probe(address, length, alignment);
    if (length == 0) return;
    volatile char* first = static_cast<volatile char*>(address);
    const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(address);
    const ULONG_PTR last = start + length - 1;
    for (ULONG_PTR page = start & ~ULONG_PTR(0xFFF); page <= last; page += 0x1000) {
        volatile char* p = first + (page < start ? 0 : page - start);
        *p = *p;
    }
}

// What the stand-in mapping does next: raise this code (if not 0), else
// return this address.
NTSTATUS gMapRaises;
PVOID gMapReturns;

PVOID NTAPI StandInMapLockedPages(PMDL, CCHAR, int, PVOID, ULONG, int)
{
    if (gMapRaises != 0) Raise(gMapRaises);
    return gMapReturns;
}

}  // namespace

// The safe copies import these from the kernel; here the import slots point
// at the stand-ins.
extern "C" {
decltype(&StandInProbeForRead) __imp_ProbeForRead = StandInProbeForRead;
decltype(&StandInProbeForWrite) __imp_ProbeForWrite = StandInProbeForWrite;
decltype(&StandInMapLockedPages) __imp_MmMapLockedPagesSpecifyCache = StandInMapLockedPages;
}

namespace {

int gPassed;
int gFailed;

void Report(bool ok, const char* what, NTSTATUS status)
{
    ++(ok ? gPassed : gFailed);
    std::printf("%s %s: 0x%08lX\n", ok ? "ok  " : "FAIL", what, static_cast<unsigned long>(status));
}

// Two pages of data, a third page with the given protection (or only reserved).
char* MapPages(DWORD thirdPage)
{
    char* base = static_cast<char*>(VirtualAlloc(nullptr, 0x3000, MEM_RESERVE, PAGE_NOACCESS));
    VirtualAlloc(base, 0x2000, MEM_COMMIT, PAGE_READWRITE);
    if (thirdPage != 0) VirtualAlloc(base + 0x2000, 0x1000, MEM_COMMIT, thirdPage);
    return base;
}

struct Case {
    const char* name;
    ULONG_PTR address;
    SIZE_T length;
    bool readable;
    bool writable;
};

void RunCopies(const Case& c)
{
    const void* user = reinterpret_cast<const void*>(c.address);
    char what[96];

    // From user: success means exactly the bytes asked for, around them nothing.
    char kernel[64];
    char expected[64];
    std::memset(kernel, 0x5A, sizeof kernel);
    std::memset(expected, 0x5A, sizeof expected);
    NTSTATUS status = KmCopyFromUser(kernel + 8, user, c.length);
    if (c.readable) std::memcpy(expected + 8, user, c.length);
    bool ok = c.readable ? status == kSuccess && std::memcmp(kernel, expected, sizeof kernel) == 0
                         : status == kAccessViolation;
    std::snprintf(what, sizeof what, "KmCopyFromUser %s", c.name);
    Report(ok, what, status);

    // To user: the same range written.
    char source[64];
    for (unsigned i = 0; i < sizeof source; ++i) source[i] = char(0xA0 + i);
    status = KmCopyToUser(const_cast<void*>(user), source, c.length);
    ok = c.writable ? status == kSuccess && std::memcmp(user, source, c.length) == 0 : status == kAccessViolation;
    std::snprintf(what, sizeof what, "KmCopyToUser   %s", c.name);
    Report(ok, what, status);
}

}  // namespace

int main()
{
    char* noAccess = MapPages(PAGE_NOACCESS);
    char* readOnly = MapPages(PAGE_READONLY);
    char* reserved = MapPages(0);
    for (int i = 0; i < 0x2000; ++i) noAccess[i] = char(i * 7);

    // Lengths stay within the 64-byte buffers unless the copy must fail
    // before moving a byte.
    const Case cases[] = {
        {"good range", ULONG_PTR(noAccess + 100), 40, true, true},
        {"good range across two pages", ULONG_PTR(noAccess + 0x1000 - 20), 40, true, true},
        {"NULL+1", 1, 8, false, false},
        {"reserved, uncommitted page", ULONG_PTR(reserved + 0x2000), 8, false, false},
        {"kernel half 0xFFFF800000000000", 0xFFFF800000000000, 8, false, false},
        {"range running into a PAGE_NOACCESS page", ULONG_PTR(noAccess + 0x2000 - 8), 16, false, false},
        {"length wrapping the address space", ULONG_PTR(noAccess + 100), ~SIZE_T(0) - 50, false, false},
        {"read-only page", ULONG_PTR(readOnly + 0x2000), 8, true, false},
    };
    // Twice over: a caught fault leaves the guard and its caller able to go on.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) RunCopies(c);
    }

    // The user mapping: the address, or a status for a NULL return or whatever
    // the call raised, with no address.
    static char mappedView[64];
    const struct {
        const char* name;
        NTSTATUS raises;
        PVOID returns;
        NTSTATUS status;
    } mapCases[] = {
        {"KmMapLockedPagesForUser mapped", 0, mappedView, kSuccess},
        {"KmMapLockedPagesForUser returned NULL", 0, nullptr, kInsufficientResources},
        {"KmMapLockedPagesForUser raised", kInsufficientResources, mappedView, kInsufficientResources},
        {"KmMapLockedPagesForUser raised another code", kMisaligned, mappedView, kMisaligned},
    };
    for (const auto& m : mapCases) {
        gMapRaises = m.raises;
        gMapReturns = m.returns;
        PVOID address = reinterpret_cast<PVOID>(1);
        const NTSTATUS mapped = KmMapLockedPagesForUser(nullptr, 0, &address);
        Report(mapped == m.status && address == (m.status == kSuccess ? mappedView : nullptr), m.name, mapped);
    }

    std::printf("%d passed, %d failed\n", gPassed, gFailed);
    return gFailed == 0 ? 0 : 1;
}
