#include "drv/endpoint_messages.h"

namespace nodral {

void MessageDisPatch(void*, uint32_t type, EndpointMessage*)
{
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "No address in MessageDisPatch %i\n", int(type));
}

}  // namespace nodral
