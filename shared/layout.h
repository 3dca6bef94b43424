// Common base for the shared formats: exact-width integers only, so a format
// has the same bytes under LP64 (model build) and LLP64 (Windows).
#pragma once

#include <stddef.h>
#include <stdint.h>

static_assert(sizeof(void*) == 8, "the shared formats are defined for 64-bit builds only");

// Checks one field of a shared format against its documented offset.
#define NODRAL_CHECK_OFFSET(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " must be at offset " #offset)
