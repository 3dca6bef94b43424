// Group 2 and group 3 commands of the control interface.
#include "drv/control.h"

namespace nodral {

NTSTATUS AsioCommand(ControlDeviceExtension*, ControlRequest& request)
{
    switch (request.command) {
    case 10:
    case 16:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS SettingsCommand(ControlDeviceExtension*, ControlRequest& request)
{
    switch (request.command) {
    case 6:
    case 8:
    case 17:
    case 18:
    case 19:
    case 20:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace nodral
