// Pool: tagged allocations with per-tag and per-driver accounting. Nonpaged
// blocks come from a memory file so that MDLs can map them into a process.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/km/internal.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer with __SANITIZE_ADDRESS__, while Clang signals it only through
// __has_feature, which the next branch checks.
#define KM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KM_ASAN 1
#endif
#endif
#if defined(KM_ASAN)
#include <sanitizer/asan_interface.h>
// The arena starts fully poisoned and each allocation unpoisons only its requested bytes, so ASan
// reports any touch of the rounding padding, the red zone or a freed block.
#define KM_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define KM_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
// The macros still evaluate their arguments, cast to void, so a non-ASan build uses the same call
// sites without unused-value warnings.
#define KM_POISON(address, size) ((void)(address), (void)(size))
#define KM_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace km {

namespace {
constexpr size_t kPage = 4096;
// Every block length is a multiple of this granule, and every block start is aligned to it, or to
// a page for large blocks.
constexpr size_t kGranule = 16;
// Small blocks are followed by a gap, poisoned under ASan, so that an overrun
// does not land silently in the neighbour.
constexpr size_t kRedZone = 16;

// Rounds up to a multiple of `to`, which must be nonzero: RoundUp(17, 16) = 32/16*16 = 32, and
// RoundUp(32, 16) stays 32.
size_t RoundUp(size_t value, size_t to)
{
    return (value + to - 1) / to * to;
}
}  // namespace

// The arena is one shared mapping of a memfd, rounded up to whole pages. Failing to create or map
// it aborts the process rather than returning an empty arena.
NonPagedArena::NonPagedArena(size_t bytes) : size_(RoundUp(bytes, kPage))
{
    fd_ = memfd_create("nodral-nonpaged-pool", MFD_CLOEXEC);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        perror("nonpaged pool");
        abort();
    }
    void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (base == MAP_FAILED) {
        perror("nonpaged pool mapping");
        abort();
    }
    base_ = static_cast<uint8_t*>(base);
    // free_ maps the start offset of each free run to its length. It starts as one run covering
    // the whole arena, and Free keeps the runs disjoint and coalesced.
    free_[0] = size_;
    KM_POISON(base_, size_);
}

NonPagedArena::~NonPagedArena()
{
    KM_UNPOISON(base_, size_);
    munmap(base_, size_);
    close(fd_);
}

// First fit in offset order. For example, 20 bytes need RoundUp(20,16)+16 = 48. Taken from the run
// {0: 4096}, this leaves {48: 4048}. A 5000-byte request needs page alignment and 5024 bytes, so
// the run {48: 8144} (end 8192) is skipped, because 4096+5024 > 8192.
void* NonPagedArena::Allocate(size_t bytes)
{
    // Blocks of a page or more start on a page, as the pool's large blocks do.
    size_t alignment = bytes >= kPage ? kPage : kGranule;
    // A zero-byte request still reserves one granule plus the red zone, so each live block has a
    // distinct address.
    size_t length = RoundUp(bytes == 0 ? 1 : bytes, kGranule) + kRedZone;
    std::lock_guard lock(mutex_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        size_t start = RoundUp(it->first, alignment);
        size_t end = it->first + it->second;
        if (start + length > end) continue;
        size_t freeStart = it->first;
        free_.erase(it);
        // The alignment gap in front of a page-aligned block goes back on the free list, so Free
        // can later merge it again.
        if (start > freeStart) free_[freeStart] = start - freeStart;
        if (end > start + length) free_[start + length] = end - (start + length);
        KM_UNPOISON(base_ + start, bytes);
        return base_ + start;
    }
    // The arena never grows; when no run fits, the pool allocation returns null.
    return nullptr;
}

// bytes must equal the size passed to Allocate, because the reserved length is recomputed from it.
// The block first merges with an adjacent following run, then with an adjacent preceding run. For
// example, freeing 48 bytes at 48 between {0: 48} and {96: 100} leaves {0: 196}.
void NonPagedArena::Free(void* block, size_t bytes)
{
    size_t start = static_cast<uint8_t*>(block) - base_;
    size_t length = RoundUp(bytes == 0 ? 1 : bytes, kGranule) + kRedZone;
    KM_POISON(block, length);
    std::lock_guard lock(mutex_);
    auto next = free_.lower_bound(start);
    if (next != free_.end() && start + length == next->first) {
        length += next->second;
        next = free_.erase(next);
    }
    if (next != free_.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == start) {
            previous->second += length;
            return;
        }
    }
    free_[start] = length;
}

// The last clause rejects a bytes value so large that p + bytes wraps past the end of the address
// space.
bool NonPagedArena::Contains(const void* address, size_t bytes) const
{
    auto* p = static_cast<const uint8_t*>(address);
    return p >= base_ && p + bytes <= base_ + size_ && p + bytes >= p;
}

// The result is meaningful only for addresses that Contains accepts.
size_t NonPagedArena::OffsetOf(const void* address) const
{
    return static_cast<const uint8_t*>(address) - base_;
}

// Checks run in this order: IRQL (paged pool only at APC_LEVEL or below, any pool at
// DISPATCH_LEVEL or below), then the tag, then the two injected-failure hooks. Memory is reserved
// only after all of them.
void* Kernel::Impl::AllocatePool(bool nonPaged, SIZE_T bytes, ULONG tag, bool zero)
{
    ThreadState& thread = CurrentThread();
    if (!nonPaged) RequireIrqlAtMost(APC_LEVEL, "paged pool allocation", rule::kPagedCallAtRaisedIrql);
    RequireIrqlAtMost(DISPATCH_LEVEL, "pool allocation", rule::kIrql);
    if (tag == 0) Fail(rule::kPool, "pool allocation without a tag");
    // A refusal here returns before LowResourcesFail, so it never shows in lowResourcesCounts.
    if (poolFailure && poolFailure(tag, bytes)) return nullptr;
    if (LowResourcesFail(tag)) return nullptr;
    void* block = nullptr;
    if (nonPaged) {
        block = arena.Allocate(bytes);
    } else {
        // Paged size is rounded to the granule, because aligned_alloc requires a size that is a
        // multiple of the alignment.
        block = aligned_alloc(kGranule, RoundUp(bytes == 0 ? 1 : bytes, kGranule));
    }
    if (block == nullptr) return nullptr;
    // Uninitialised pool is not zero on Windows; make reliance on it visible.
    memset(block, zero ? 0 : 0xCD, bytes);
    std::lock_guard lock(poolMutex);
    if (nonPaged) {
        // A process that maps a block sees whole pages: nothing else may live there.
        const auto start = reinterpret_cast<uintptr_t>(block);
        // A block with user mappings exposes every page it touches. For example, 0x20 bytes at
        // 0x1010 expose [0x1000,0x2000), so a new block at 0x1800 is reported.
        for (auto& [other, info] : pool) {
            if (info.userMappings == 0) continue;
            const uintptr_t mappedStart = reinterpret_cast<uintptr_t>(other) & ~(kPage - 1);
            const uintptr_t mappedEnd = RoundUp(reinterpret_cast<uintptr_t>(other) + info.bytes, kPage);
            if (start < mappedEnd && start + bytes > mappedStart) {
                Fail(rule::kMemory, "pool block allocated on a page that is mapped into a user process");
                break;
            }
        }
    }
    // owner is the calling thread's driver, which is what PoolOwnedBy tallies. userMappings starts
    // at zero.
    pool[block] = PoolBlock{tag, bytes, nonPaged, thread.driver, 0};
    // Nonpaged blocks lie in the arena, which counts whole.
    if (!nonPaged) kernelRanges.Add(KernelRangeIndex::Kind::PagedPool, block, bytes);
    return block;
}

// Returns any nonpaged block other than `own` that overlaps the whole pages spanning [start,end).
// For example, [0x3010,0x3020) checks [0x3000,0x4000). It reads pool without taking a lock itself.
const void* Kernel::Impl::OtherBlockOnPages(uintptr_t start, uintptr_t end, const void* own) const
{
    const uintptr_t firstPage = start & ~(kPage - 1);
    const uintptr_t pastLastPage = RoundUp(end, kPage);
    for (auto& [block, info] : pool) {
        if (block == own || !info.nonPaged) continue;
        const auto blockStart = reinterpret_cast<uintptr_t>(block);
        if (blockStart < pastLastPage && blockStart + info.bytes > firstPage) return block;
    }
    return nullptr;
}

// Only a block's exact start address matches. A pointer into the middle of a block yields null.
PoolBlock* Kernel::Impl::FindPool(const void* block)
{
    auto it = pool.find(const_cast<void*>(block));
    return it == pool.end() ? nullptr : &it->second;
}

// Bookkeeping is checked and erased under poolMutex, and the memory is released after the lock
// drops. A tag mismatch or a live user mapping is reported, but the block is still freed.
void Kernel::Impl::FreePool(void* block, ULONG tag, bool checkTag)
{
    if (block == nullptr) {
        Fail(rule::kPool, "ExFreePool of a null pointer");
        return;
    }
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExFreePool", rule::kIrql);
    PoolBlock info;
    {
        std::lock_guard lock(poolMutex);
        PoolBlock* found = FindPool(block);
        if (found == nullptr) {
            Fail(rule::kPool, "ExFreePool of " + Hex(reinterpret_cast<uintptr_t>(block)) +
                                  ", which is not an allocated pool block (double free?)");
            return;
        }
        // The record is copied because erasing it below destroys the map entry that the release
        // step still needs.
        info = *found;
        if (checkTag && info.tag != tag) {
            Fail(rule::kPool,
                 "ExFreePoolWithTag with tag " + TagName(tag) + " for a block tagged " + TagName(info.tag));
        }
        if (info.userMappings > 0) {
            Fail(rule::kMemory, "pool block freed while still mapped into a user process");
        }
        pool.erase(block);
        if (!info.nonPaged) kernelRanges.Remove(KernelRangeIndex::Kind::PagedPool, block);
    }
    if (!info.nonPaged) {
        RequireIrqlAtMost(APC_LEVEL, "paged pool free", rule::kPagedCallAtRaisedIrql);
        free(block);
    } else {
        // The recorded byte count reproduces exactly the length Allocate reserved, red zone
        // included.
        arena.Free(block, info.bytes);
    }
}

// Counts live blocks and their requested bytes, excluding rounding and red zones; PoolTotal and
// PoolOwnedBy tally the same way.
PoolUsage Kernel::PoolByTag(ULONG tag) const
{
    std::lock_guard lock(impl_->poolMutex);
    PoolUsage usage;
    for (auto& [block, info] : impl_->pool) {
        if (info.tag == tag) {
            ++usage.blocks;
            usage.bytes += info.bytes;
        }
    }
    return usage;
}

PoolUsage Kernel::PoolTotal() const
{
    std::lock_guard lock(impl_->poolMutex);
    PoolUsage usage;
    for (auto& [block, info] : impl_->pool) {
        ++usage.blocks;
        usage.bytes += info.bytes;
    }
    return usage;
}

PoolUsage Kernel::PoolOwnedBy(PDRIVER_OBJECT driver) const
{
    std::lock_guard lock(impl_->poolMutex);
    PoolUsage usage;
    for (auto& [block, info] : impl_->pool) {
        if (info.owner == driver) {
            ++usage.blocks;
            usage.bytes += info.bytes;
        }
    }
    return usage;
}

// Stops at and returns true on the first range for which visit returns true. Null pointers are
// skipped, and zero sizes count as one byte so every range is non-empty. poolMutex is released
// before objectMutex is taken, so the two are never held together.
bool Kernel::VisitKernelRanges(const std::function<bool(const AddressRange&)>& visit) const
{
    auto& k = *impl_;
    auto add = [&visit](const void* start, size_t bytes) {
        const auto address = reinterpret_cast<uintptr_t>(start);
        return start != nullptr && visit({address, address + (bytes == 0 ? 1 : bytes)});
    };
    // Nonpaged blocks are covered by this whole-arena range, so the loop below lists only paged
    // blocks.
    if (visit(k.arena.Range())) return true;
    {
        std::lock_guard lock(k.poolMutex);
        for (auto& [block, info] : k.pool) {
            if (!info.nonPaged && add(block, info.bytes)) return true;
        }
    }
    std::lock_guard lock(k.objectMutex);
    for (auto& [device, record] : k.devices) {
        if (add(device, sizeof(DEVICE_OBJECT)) || add(device->DeviceExtension, record.extensionBytes)) return true;
    }
    for (auto& [irp, record] : k.irps) {
        if (add(irp, record.bytes)) return true;
    }
    for (PMDL mdl : k.mdls) {
        if (add(mdl, sizeof(MDL))) return true;
    }
    for (auto& [object, header] : k.objects) {
        if (add(object, ObjectBytes(object, header.type))) return true;
    }
    for (auto& driver : k.drivers) {
        if (driver->object == nullptr) continue;
        if (add(driver->object, sizeof(DRIVER_OBJECT)) || add(driver->object->DriverExtension, sizeof(DRIVER_EXTENSION)))
            return true;
    }
    return false;
}

namespace {
// Sorted and disjoint: overlapping or adjacent ranges become one.
std::vector<AddressRange> Merged(std::vector<AddressRange> ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](const AddressRange& a, const AddressRange& b) { return a.start < b.start; });
    std::vector<AddressRange> merged;
    for (const AddressRange& range : ranges) {
        // Ends are exclusive, so the touching ranges [0,16) and [16,32) merge into [0,32).
        if (!merged.empty() && range.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}
}  // namespace

std::vector<AddressRange> Kernel::KernelRanges() const
{
    std::vector<AddressRange> ranges;
    // The visitor returns false so the walk never stops early and collects every range.
    VisitKernelRanges([&ranges](const AddressRange& range) {
        ranges.push_back(range);
        return false;
    });
    return Merged(std::move(ranges));
}

std::vector<AddressRange> Kernel::IndexedKernelRanges() const
{
    // Built from the ranges registered through KernelRangeIndex::Add, merged the same way as
    // KernelRanges.
    return Merged(impl_->kernelRanges.Ranges());
}

bool Kernel::TouchesKernelMemory(uint64_t start, uint64_t end) const
{
    return impl_->kernelRanges.Touches(start, end);
}

// Gives the span a kernel object occupies. The system process and unlisted types count as one
// byte, so only their address is covered.
size_t ObjectBytes(const void* object, ObjectHeader::Type type)
{
    switch (type) {
        case ObjectHeader::Type::Event:
            return sizeof(KEVENT);
        case ObjectHeader::Type::File:
            return sizeof(FILE_OBJECT);
        case ObjectHeader::Type::Process:
            return object == kSystemProcess ? 1 : sizeof(Process);
        default:
            return 1;
    }
}

void KernelRangeIndex::Add(Kind kind, const void* start, size_t bytes)
{
    if (start == nullptr) return;
    const auto address = reinterpret_cast<uintptr_t>(start);
    std::lock_guard lock(mutex_);
    // Adding a range with an existing start replaces its end. A null start is ignored.
    kinds_[size_t(kind)][address] = address + (bytes == 0 ? 1 : bytes);
}

void KernelRangeIndex::Remove(Kind kind, const void* start)
{
    std::lock_guard lock(mutex_);
    // Removing a start that was never added does nothing.
    kinds_[size_t(kind)].erase(reinterpret_cast<uintptr_t>(start));
}

bool KernelRangeIndex::Touches(uint64_t start, uint64_t end) const
{
    std::lock_guard lock(mutex_);
    for (const auto& ranges : kinds_) {
        // Disjoint ranges end in the order they start: of those starting
        // before `end`, the last ends latest, so it alone decides.
        auto after = ranges.lower_bound(end);
        // For ranges {0x1000→0x1010}, the query [0x1008,0x2000) finds 0x1010 > 0x1008 and is true.
        // The query [0x1010,0x1020) is false, because ends are exclusive.
        if (after != ranges.begin() && std::prev(after)->second > start) return true;
    }
    return false;
}

// The result is ordered within each kind only; Merged sorts it.
std::vector<AddressRange> KernelRangeIndex::Ranges() const
{
    std::lock_guard lock(mutex_);
    std::vector<AddressRange> all;
    for (const auto& ranges : kinds_) {
        for (const auto& [start, end] : ranges) all.push_back({start, end});
    }
    return all;
}

// Applies only while settings are active, to threads of the driver whose service matches, and to
// the configured tag (tag 0 matches any). Only matching allocations advance the ordinal, so
// failNth = 3 fails the third one; failNth 0 never matches.
bool Kernel::Impl::LowResourcesFail(ULONG tag)
{
    PDRIVER_OBJECT driver = CurrentThread().driver;
    std::lock_guard lock(lowResourcesMutex);
    if (!lowResources || driver == nullptr) return false;
    if (lowResources->tag != 0 && lowResources->tag != tag) return false;
    DriverRecord* record = FindDriver(driver);
    if (record == nullptr || record->service != lowResources->driver) return false;
    const uint64_t ordinal = ++lowResourcesCounts.allocations;
    bool fail = ordinal == lowResources->failNth;
    if (lowResources->probability > 0) {
        // The generator is reseeded from settings.seed, so a given seed repeats the same failures.
        fail |= std::uniform_real_distribution<double>(0.0, 1.0)(lowResourcesRandom) < lowResources->probability;
    }
    if (fail) ++lowResourcesCounts.failed;
    return fail;
}

void Kernel::SetLowResources(LowResources settings)
{
    std::lock_guard lock(impl_->lowResourcesMutex);
    // Reseeding and zeroing the counts make each new setting start its own reproducible run.
    impl_->lowResourcesRandom.seed(settings.seed);
    impl_->lowResources = std::move(settings);
    impl_->lowResourcesCounts = {};
}

void Kernel::ClearLowResources()
{
    std::lock_guard lock(impl_->lowResourcesMutex);
    // The counts are kept, so LowResourcesCounted still reports the last run after clearing.
    impl_->lowResources.reset();
}

LowResourcesCounts Kernel::LowResourcesCounted() const
{
    std::lock_guard lock(impl_->lowResourcesMutex);
    return impl_->lowResourcesCounts;
}

void Kernel::SetPoolFailure(std::function<bool(ULONG, SIZE_T)> fail)
{
    std::lock_guard lock(impl_->poolMutex);
    // An empty function disables the hook, because AllocatePool tests it before calling it.
    impl_->poolFailure = std::move(fail);
}

}  // namespace km

namespace {
km::Kernel::Impl& K()
{
    return km::Kernel::Current().impl();
}

bool IsNonPaged(POOL_TYPE type)
{
    // Even pool types count as nonpaged and odd ones as paged: NonPagedPool (0) is nonpaged,
    // PagedPool (1) is paged.
    return (static_cast<int>(type) & 1) == 0;
}
}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    // This path never zeroes memory, so the block comes back filled with 0xCD.
    return K().AllocatePool(IsNonPaged(PoolType), NumberOfBytes, Tag, false);
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    auto& k = K();
    // The execute variant counts as nonpaged. Setting both paged and nonpaged, or neither, is
    // rejected before anything is allocated.
    bool nonPaged = (Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE)) != 0;
    bool paged = (Flags & POOL_FLAG_PAGED) != 0;
    if (nonPaged == paged) {
        k.Fail(km::rule::kPool, "ExAllocatePool2 needs exactly one of POOL_FLAG_PAGED and POOL_FLAG_NON_PAGED");
        return nullptr;
    }
    return k.AllocatePool(nonPaged, NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0);
}

void ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    K().FreePool(P, Tag, true);
}

void ExFreePool(PVOID P)
{
    // Tag 0 is only a placeholder here, because checkTag is false.
    K().FreePool(P, 0, false);
}

void km::Kernel::FailUserMappings(int count)
{
    // Only records the count; the pool functions in this file do not consult it.
    impl_->failUserMappings = count;
}
