// The direct-call entry of the endpoint driver: one message per call.
#pragma once

#include "drv/driver.h"
#include "shared/endpoint_interface.h"

namespace nodral {

// `engine` is the UsbAudioDevice handed out in the ControlInterface.
void MessageDisPatch(void* engine, uint32_t type, EndpointMessage* message);

}  // namespace nodral
