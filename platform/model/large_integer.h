// LARGE_INTEGER, which both sides of the platform declare: one definition for
// the translation units (tests, the device host) that see both.
#pragma once

#include <stdint.h>

union LARGE_INTEGER {
    struct {
        uint32_t LowPart;
        int32_t HighPart;
    } u;
    int64_t QuadPart;
};
