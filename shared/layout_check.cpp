// Compiles every shared format (and so every layout assertion) in the
// configuration it is built for.
#include "shared/control_codes.h"
#include "shared/control_request.h"
#include "shared/endpoint_interface.h"
#include "shared/guids.h"
#include "shared/ring_formats.h"
#include "shared/settings_block.h"
#include "shared/status_block.h"

static_assert(sizeof(GUID) == 16);
