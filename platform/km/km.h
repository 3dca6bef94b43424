// The model's kernel declarations: what driver code sees through
// platform/kernel.h in the model build. No C++ standard library here.
#pragma once

#include "platform/km/nt_types.h"
#include "platform/km/ntstatus.h"
#include "platform/km/ke.h"
#include "platform/km/ex.h"
#include "platform/km/rtl.h"
#include "platform/km/io.h"
#include "platform/km/mm.h"
#include "platform/km/ob.h"
#include "platform/km/po.h"
#include "platform/km/zw.h"
