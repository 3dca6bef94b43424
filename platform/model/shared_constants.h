// Constants that both the kernel's and the user-mode declarations carry
// under the same names, defined once so that model-side code (tests, tools)
// can include both. Types as the kernel headers give them.
#pragma once

#include <stdint.h>

inline constexpr uint8_t TRUE = 1;  // BOOLEAN
inline constexpr uint8_t FALSE = 0;

// ACCESS_MASK
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_READ = 0x00020019;

// Registry value types
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
