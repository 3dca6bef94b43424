#include <benchmark/benchmark.h>

#include "drv/audio/sample_kernels.h"

// The sample routines the driver would select on this processor at load.
int main(int argc, char** argv)
{
    nodral::SelectSampleKernels(
        nodral::BestSampleKernelLevel(__builtin_cpu_supports("ssse3"), __builtin_cpu_supports("sse4.1")));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
