// Windows build: the safe user copies and the user mapping, each run inside
// KmGuardedCall. ProbeForRead/ProbeForWrite and MmMapLockedPagesSpecifyCache
// (UserMode) raise on a bad address or a failed mapping, and the copy itself
// faults on a page that is not there; without the guard any of these stops the
// machine.
#include "platform/kernel.h"

extern "C" NTSTATUS KmGuardedCall(NTSTATUS (*routine)(PVOID), PVOID context);

namespace {

struct UserCopy {
    PVOID destination;
    const void* source;
    SIZE_T length;
};

NTSTATUS ProbeAndCopyFromUser(PVOID context)
{
    const UserCopy* copy = static_cast<const UserCopy*>(context);
    ProbeForRead(copy->source, copy->length, 1);
    RtlCopyMemory(copy->destination, copy->source, copy->length);
    return STATUS_SUCCESS;
}

NTSTATUS ProbeAndCopyToUser(PVOID context)
{
    const UserCopy* copy = static_cast<const UserCopy*>(context);
    ProbeForWrite(copy->destination, copy->length, 1);
    RtlCopyMemory(copy->destination, copy->source, copy->length);
    return STATUS_SUCCESS;
}

struct UserMapping {
    PMDL mdl;
    ULONG priority;
    PVOID address;
};

NTSTATUS MapForUser(PVOID context)
{
    UserMapping* mapping = static_cast<UserMapping*>(context);
    mapping->address = MmMapLockedPagesSpecifyCache(mapping->mdl, UserMode, MmCached, nullptr, FALSE,
                                                    static_cast<MM_PAGE_PRIORITY>(mapping->priority));
    return mapping->address != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

}  // namespace

NTSTATUS KmCopyFromUser(PVOID KernelDestination, const void* UserSource, SIZE_T Length)
{
    if (Length == 0) return STATUS_SUCCESS;
    UserCopy copy{KernelDestination, UserSource, Length};
    return KmGuardedCall(ProbeAndCopyFromUser, &copy);
}

NTSTATUS KmCopyToUser(PVOID UserDestination, const void* KernelSource, SIZE_T Length)
{
    if (Length == 0) return STATUS_SUCCESS;
    UserCopy copy{UserDestination, KernelSource, Length};
    return KmGuardedCall(ProbeAndCopyToUser, &copy);
}

NTSTATUS KmMapLockedPagesForUser(PMDL Mdl, ULONG Priority, PVOID* UserAddress)
{
    UserMapping mapping{Mdl, Priority, nullptr};
    const NTSTATUS status = KmGuardedCall(MapForUser, &mapping);
    // An exception may have come after the call stored an address; none is valid then.
    *UserAddress = NT_SUCCESS(status) ? mapping.address : nullptr;
    return status;
}
