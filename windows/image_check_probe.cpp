// A kernel image with one static constructor, linked like the drivers: the
// image check must refuse it, since no runtime in the kernel would run the
// constructor and the object would stay zero.
#include "platform/kernel.h"

namespace {
struct Started {
    Started() : ticks(KeQueryPerformanceCounter(nullptr).QuadPart) {}
    LONGLONG ticks;
};
Started g_started;
}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return g_started.ticks != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
