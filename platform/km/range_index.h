// The kernel's address ranges, ordered, so that asking whether a user range
// touches kernel memory costs a few lookups instead of a walk over every
// record. Kept where each record is born and dies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/km/model.h"

namespace km {

class KernelRangeIndex {
  public:
    // One ordered map per kind: within a kind the ranges are distinct live
    // allocations and never overlap, which the lookup relies on. Across kinds
    // they may (a device object is also an object, at the same address).
    enum class Kind { NonPagedArena, PagedPool, Device, Irp, Mdl, Object, Driver, Count };

    // [start, start + bytes); zero bytes count as one. A null start is no range.
    void Add(Kind kind, const void* start, size_t bytes);
    void Remove(Kind kind, const void* start);
    // Whether [start, end) overlaps any range.
    bool Touches(uint64_t start, uint64_t end) const;
    // Every range, unsorted.
    std::vector<AddressRange> Ranges() const;

  private:
    // A leaf lock: held for a lookup or an update only, never while taking another.
    mutable std::mutex mutex_;
    std::array<std::map<uint64_t, uint64_t>, size_t(Kind::Count)> kinds_;  // start -> end
};

}  // namespace km
