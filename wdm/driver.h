// Nodral25WDM's entry point, for the kernel model that loads it.
#pragma once

#include "platform/audio_kernel.h"

extern "C" NTSTATUS Nodral25WdmDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
