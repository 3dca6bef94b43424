// The kernel model's check that a user range touches no kernel memory, which
// an in-process request pays for each of its buffers: a 64-byte user buffer
// against about 4,000 kernel ranges (paged pool blocks and freed IRPs held in
// quarantine, as a long run accumulates them). `ranges` reports how many.
// The floor: the copy of those 64 bytes that the request makes anyway.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/km/model.h"

namespace {

void KernelCheck(benchmark::State& st)
{
    km::Kernel kernel;
    constexpr ULONG kTag = 0x686E6542;  // "Benh"
    std::vector<PVOID> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(ExAllocatePool2(POOL_FLAG_PAGED, 64, kTag));
    for (int i = 0; i < 2000; ++i) IoFreeIrp(IoAllocateIrp(2, FALSE));
    uint8_t user[64] = {};
    const auto start = reinterpret_cast<uint64_t>(user);
    for (auto _ : st) benchmark::DoNotOptimize(kernel.TouchesKernelMemory(start, start + sizeof user));
    st.counters["ranges"] = double(kernel.KernelRanges().size());
    for (PVOID block : blocks) ExFreePoolWithTag(block, kTag);
}

void KernelCheckFloor(benchmark::State& st)
{
    uint8_t user[64] = {};
    uint8_t kernelCopy[64];
    for (auto _ : st) {
        benchmark::DoNotOptimize(user);
        memcpy(kernelCopy, user, sizeof user);
        benchmark::DoNotOptimize(kernelCopy);
    }
}

BENCHMARK(KernelCheck)->Unit(benchmark::kNanosecond);
BENCHMARK(KernelCheckFloor)->Unit(benchmark::kNanosecond);

}  // namespace
