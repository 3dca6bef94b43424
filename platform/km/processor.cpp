// The processor features the drivers may ask about, answered from the host
// processor the model runs on.
#include "platform/km/ex.h"

BOOLEAN ExIsProcessorFeaturePresent(ULONG ProcessorFeature)
{
    switch (ProcessorFeature) {
        case PF_XMMI64_INSTRUCTIONS_AVAILABLE:
            return __builtin_cpu_supports("sse2") ? TRUE : FALSE;
        case PF_SSE3_INSTRUCTIONS_AVAILABLE:
            return __builtin_cpu_supports("sse3") ? TRUE : FALSE;
        case PF_SSSE3_INSTRUCTIONS_AVAILABLE:
            return __builtin_cpu_supports("ssse3") ? TRUE : FALSE;
        case PF_SSE4_1_INSTRUCTIONS_AVAILABLE:
            return __builtin_cpu_supports("sse4.1") ? TRUE : FALSE;
        case PF_SSE4_2_INSTRUCTIONS_AVAILABLE:
            return __builtin_cpu_supports("sse4.2") ? TRUE : FALSE;
        default:
            return FALSE;
    }
}
