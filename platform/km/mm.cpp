// MDLs, user mappings of nonpaged pool, probes and the safe user copies.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "platform/km/internal.h"

using km::CurrentThread;
using km::Kernel;
namespace rule = km::rule;

namespace {
// Mask of the in-page bits of an address; with 4096-byte pages it keeps the low 12 bits.
constexpr uintptr_t kPageMask = PAGE_SIZE - 1;

Kernel::Impl& K()
{
    return Kernel::Current().impl();
}

std::string Address(const void* p)
{
    return km::Hex(reinterpret_cast<uintptr_t>(p));
}

// The pool block that holds [address, address + bytes), or null.
void* PoolBlockHolding(Kernel::Impl& k, const void* address, size_t bytes)
{
    // Linear scan under poolMutex; a block matches only when the whole range lies inside it, so a
    // range that straddles two blocks, or runs past one, gives null.
    std::lock_guard lock(k.poolMutex);
    auto* p = static_cast<const uint8_t*>(address);
    for (auto& [block, info] : k.pool) {
        auto* start = static_cast<const uint8_t*>(block);
        if (p >= start && p + bytes <= start + info.bytes) return block;
    }
    return nullptr;
}

bool UserRangeValid(const void* address, size_t bytes)
{
    km::Process* process = CurrentThread().process;
    // A thread with no current process has no user memory, so every range is invalid for it.
    return process != nullptr && process->IsValidUserRange(address, bytes);
}
}  // namespace

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    auto& k = K();
    k.RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl", rule::kIrql);
    // Under the low resources simulation this returns null before anything is allocated or
    // attached to the IRP, so callers must handle null.
    if (k.LowResourcesFail(0)) return nullptr;
    auto start = reinterpret_cast<uintptr_t>(VirtualAddress);
    // Counts the pages the buffer touches, including partial ones: an in-page offset of 0xF00 and
    // a Length of 0x200 give (0xF00 + 0x200 + 0xFFF) / 4096 = 2 pages.
    size_t pages = ((start & kPageMask) + Length + kPageMask) / PAGE_SIZE;
    // The MDL header is followed by one ULONG_PTR per page, and the total is kept in Size.
    size_t bytes = sizeof(MDL) + pages * sizeof(ULONG_PTR);
    auto* mdl = static_cast<PMDL>(calloc(1, bytes));
    mdl->Size = static_cast<CSHORT>(bytes);
    mdl->StartVa = reinterpret_cast<PVOID>(start & ~kPageMask);
    mdl->ByteOffset = static_cast<ULONG>(start & kPageMask);
    mdl->ByteCount = Length;
    if (Irp) {
        // A primary MDL replaces the IRP's MdlAddress. A secondary one is appended at the end of
        // the chain, and it is not attached when the IRP has no MDL yet.
        if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last && last->Next) last = last->Next;
            if (last) last->Next = mdl;
        }
    }
    // Recording the MDL lets IoFreeMdl reject pointers it never handed out. The kernel range entry
    // keeps the MDL's address among those a process must not be shown.
    std::lock_guard lock(k.objectMutex);
    k.mdls.insert(mdl);
    k.kernelRanges.Add(km::KernelRangeIndex::Kind::Mdl, mdl, sizeof(MDL));
    return mdl;
}

void IoFreeMdl(PMDL Mdl)
{
    auto& k = K();
    {
        std::lock_guard lock(k.objectMutex);
        // An unknown or already freed MDL is reported and not passed to free, so a double free
        // never reaches the C heap.
        if (k.mdls.erase(Mdl) == 0) {
            k.Fail(rule::kMemory, "IoFreeMdl of " + Address(Mdl) + ", which is not an allocated MDL");
            return;
        }
        k.kernelRanges.Remove(km::KernelRangeIndex::Kind::Mdl, Mdl);
    }
    free(Mdl);
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    auto& k = K();
    PVOID address = MmGetMdlVirtualAddress(MemoryDescriptorList);
    // Only memory inside the nonpaged arena can be described. Its system address is the buffer
    // address itself, and the flag set below is what lets the MDL be mapped later.
    if (!k.arena.Contains(address, MemoryDescriptorList->ByteCount)) {
        k.Fail(rule::kMemory, "MmBuildMdlForNonPagedPool on memory that is not nonpaged pool");
        return;
    }
    MemoryDescriptorList->MappedSystemVa = address;
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority)
{
    UNREFERENCED_PARAMETER(CacheType);
    UNREFERENCED_PARAMETER(RequestedAddress);
    UNREFERENCED_PARAMETER(BugCheckOnFailure);
    UNREFERENCED_PARAMETER(Priority);
    auto& k = K();
    PMDL mdl = MemoryDescriptorList;
    // An MDL must first be described, either by MmBuildMdlForNonPagedPool or by having its pages
    // locked.
    if ((mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_PAGES_LOCKED)) == 0) {
        k.Fail(rule::kMemory, "MmMapLockedPagesSpecifyCache of an MDL whose pages are not described");
        return nullptr;
    }
    // A kernel-mode mapping creates no new view: it returns the system address that
    // MmBuildMdlForNonPagedPool recorded.
    if (AccessMode == KernelMode) {
        k.RequireIrqlAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache", rule::kIrql);
        return mdl->MappedSystemVa;
    }
    k.RequireIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache(UserMode)", rule::kPagedCallAtRaisedIrql);
    km::Process* process = CurrentThread().process;
    if (process == nullptr) {
        k.Fail(rule::kMemory, "user mapping requested outside the context of a user process");
        return nullptr;
    }
    // The check covers whole pages from StartVa, because the view will expose them all.
    if (!k.arena.Contains(mdl->StartVa, mdl->ByteOffset + mdl->ByteCount)) {
        k.Fail(rule::kMemory, "user mapping of pages that are not nonpaged pool (the model maps only those)");
        return nullptr;
    }
    // Takes one injected failure if any remain; failures keeps the count from before the
    // decrement. After FailUserMappings(2), the first two calls see 2 and 1 and fail, and the
    // third sees 0 and maps.
    int failures = k.failUserMappings.load();
    while (failures > 0 && !k.failUserMappings.compare_exchange_weak(failures, failures - 1)) {
    }
    // The view is rounded up to whole pages: ByteOffset 0x100 and ByteCount 0x1F00 give 0x2000,
    // two pages.
    size_t bytes = (mdl->ByteOffset + mdl->ByteCount + kPageMask) & ~kPageMask;
    // StartVa is page-aligned, so its offset in the arena's memory file is a valid mmap offset,
    // and the view shares the same physical pages.
    const auto offset = static_cast<off_t>(k.arena.OffsetOf(mdl->StartVa));
    void* view = MAP_FAILED;
    if (failures > 0) {
        // an injected failure
    } else if (km::Process::RemoteMemory* remote = process->Remote()) {
        // The same pages in the process's own OS process, at an address it reserved for them.
        uint64_t address = 0;
        if (remote->MapView(k.arena.Fd(), static_cast<uint64_t>(offset), bytes, &address)) {
            view = reinterpret_cast<void*>(address);
        }
    } else {
        view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, k.arena.Fd(), offset);
    }
    if (view == MAP_FAILED) {
        // Windows raises here rather than returning NULL.
        if (!CurrentThread().guarded) {
            // guarded is set only by KmMapLockedPagesForUser, which turns the NULL into a status
            // instead of an exception.
            k.Fail(rule::kUnhandledException,
                   "MmMapLockedPagesSpecifyCache(UserMode) failed outside a guarded call "
                   "(KmMapLockedPagesForUser); Windows raises an exception there");
        }
        return nullptr;
    }
    // The user address keeps the buffer's in-page offset, so it points at the same byte as
    // MappedSystemVa.
    void* userAddress = static_cast<uint8_t*>(view) + mdl->ByteOffset;
    // PoolBlockHolding takes poolMutex itself, so it runs before the lock below is taken.
    void* block = PoolBlockHolding(k, mdl->MappedSystemVa, mdl->ByteCount);
    {
        std::lock_guard lock(k.poolMutex);
        const auto start = reinterpret_cast<uintptr_t>(mdl->StartVa);
        // Other pool blocks that share the mapped pages become readable and writable by the
        // process. This is reported, but the mapping is still returned.
        if (const void* other = k.OtherBlockOnPages(start, start + bytes, block)) {
            k.Fail(rule::kMemory, "user mapping of pages that also hold the pool block at " + Address(other) +
                                      ": the process could read and write it");
        }
        if (km::PoolBlock* info = k.FindPool(block)) ++info->userMappings;
    }
    auto& p = process->impl();
    {
        std::lock_guard lock(p.mutex);
        // The view's page-aligned base is the key MmUnmapLockedPages looks up, and it keeps the
        // MDL and pool block for undoing the mapping.
        p.mappings[view] = km::UserMapping{bytes, mdl, block};
        p.ranges[reinterpret_cast<uintptr_t>(view)] = bytes;
    }
    return userAddress;
}

void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    auto& k = K();
    // A kernel-mode mapping made no view, so there is nothing to release.
    if (BaseAddress == MemoryDescriptorList->MappedSystemVa) return;  // the kernel's own view of nonpaged pool
    k.RequireIrqlAtMost(APC_LEVEL, "MmUnmapLockedPages(UserMode)", rule::kPagedCallAtRaisedIrql);
    km::Process* process = CurrentThread().process;
    // Callers pass the user address with its in-page offset; rounding it down recovers the key
    // used when the view was recorded.
    void* view = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(BaseAddress) & ~kPageMask);
    km::UserMapping mapping;
    bool found = false;
    if (process) {
        auto& p = process->impl();
        std::lock_guard lock(p.mutex);
        auto it = p.mappings.find(view);
        // The view must belong to this same MDL; a match against a different MDL is treated as not
        // found.
        if (it != p.mappings.end() && it->second.mdl == MemoryDescriptorList) {
            mapping = it->second;
            p.mappings.erase(it);
            p.ranges.erase(reinterpret_cast<uintptr_t>(view));
            found = true;
        }
    }
    if (!found) {
        k.Fail(rule::kMemory, "MmUnmapLockedPages of " + Address(BaseAddress) +
                                  ", which is not a mapping of this MDL in the current process");
        return;
    }
    // The view is released after the process lock is dropped, using the size recorded at mapping
    // time.
    km::ReleaseUserView(*process, view, mapping.bytes);
    std::lock_guard lock(k.poolMutex);
    if (km::PoolBlock* info = k.FindPool(mapping.poolBlock)) --info->userMappings;
}

void km::ReleaseUserView(Process& process, void* view, size_t bytes)
{
    if (Process::RemoteMemory* remote = process.Remote()) {
        remote->UnmapView(reinterpret_cast<uintptr_t>(view), bytes);
    } else {
        munmap(view, bytes);
    }
}

void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment)
{
    // A zero length passes for any address, even a misaligned one.
    if (Length == 0) return;
    auto address = reinterpret_cast<uintptr_t>(const_cast<const void*>(Address));
    // The mask test assumes Alignment is a power of two. A failed probe is reported and then
    // returns, where Windows would raise.
    if (Alignment > 1 && (address & (Alignment - 1)) != 0) {
        K().Fail(rule::kUnhandledException, "ProbeForRead of a misaligned address (STATUS_DATATYPE_MISALIGNMENT)");
        return;
    }
    if (!UserRangeValid(reinterpret_cast<const void*>(address), Length)) {
        K().Fail(rule::kUnhandledException, "ProbeForRead of " + km::Hex(address) +
                                                ", not user memory of the current process (STATUS_ACCESS_VIOLATION)");
    }
}

void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment)
{
    // The write probe checks exactly what the read probe checks.
    ProbeForRead(Address, Length, Alignment);
}

NTSTATUS KmCopyFromUser(PVOID KernelDestination, const void* UserSource, SIZE_T Length)
{
    if (Length == 0) return STATUS_SUCCESS;
    // For a remote process the copy goes through RemoteMemory, and its failure alone decides the
    // status; the local range table is not consulted.
    if (km::Process* process = CurrentThread().process; process != nullptr && process->Remote() != nullptr) {
        return process->Remote()->Read(reinterpret_cast<uintptr_t>(UserSource), KernelDestination, Length)
                   ? STATUS_SUCCESS
                   : STATUS_ACCESS_VIOLATION;
    }
    // In the local case an invalid range returns STATUS_ACCESS_VIOLATION instead of faulting,
    // which is what makes these copies usable where a probe would raise.
    if (!UserRangeValid(UserSource, Length)) return STATUS_ACCESS_VIOLATION;
    memcpy(KernelDestination, UserSource, Length);
    return STATUS_SUCCESS;
}

NTSTATUS KmCopyToUser(PVOID UserDestination, const void* KernelSource, SIZE_T Length)
{
    if (Length == 0) return STATUS_SUCCESS;
    if (km::Process* process = CurrentThread().process; process != nullptr && process->Remote() != nullptr) {
        return process->Remote()->Write(reinterpret_cast<uintptr_t>(UserDestination), KernelSource, Length)
                   ? STATUS_SUCCESS
                   : STATUS_ACCESS_VIOLATION;
    }
    // Same rule as KmCopyFromUser: the range is checked before any byte is written.
    if (!UserRangeValid(UserDestination, Length)) return STATUS_ACCESS_VIOLATION;
    memcpy(UserDestination, KernelSource, Length);
    return STATUS_SUCCESS;
}

NTSTATUS KmMapLockedPagesForUser(PMDL Mdl, ULONG Priority, PVOID* UserAddress)
{
    bool& guarded = CurrentThread().guarded;
    // The caller's flag is restored afterwards, so a nested guarded call leaves an outer guarded
    // call still guarded.
    const bool outer = guarded;
    guarded = true;
    *UserAddress = MmMapLockedPagesSpecifyCache(Mdl, UserMode, MmCached, nullptr, FALSE, Priority);
    guarded = outer;
    // Any failed mapping, including an injected one, becomes STATUS_INSUFFICIENT_RESOURCES instead
    // of a verifier failure.
    return *UserAddress != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
