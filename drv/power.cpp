// Power policy of the function device: every system power request becomes a
// device power request for the USB device, ordered by the direction of the change.
#include "drv/driver.h"
#include "drv/usb_audio_device.h"

namespace nodral {
namespace {

// Names what a request waits for next: Sys states belong to system requests and Dev states to
// device requests. RunPowerMachine acts only on the event each state expects.
enum class PowerState : ULONG {
    PowerNew,
    SysUpForwarded,
    SysUpDeviceRequested,
    SysDownDeviceRequested,
    SysDownForwarded,
    DevUpForwarded,
    DevDownForwarded,
    DevQueryUpForwarded,
    DevQueryDownForwarded,
    PowerDone,
};

// NewRequest comes from dispatch, LowerDone from LowerCompletion, and DeviceRequestDone from the
// PoRequestPowerIrp callback.
enum class PowerEvent { NewRequest, LowerDone, DeviceRequestDone };

// One per system or device power request; freed when the request is finished.
struct PowerContext {
    ControlDeviceExtension* extension;
    PIRP irp;
    PowerState state;
    NTSTATUS status;
    // For a system request, the device state derived from the system state; for a device request,
    // the state asked for.
    DEVICE_POWER_STATE requestedDeviceState;
    DEVICE_POWER_STATE previousDeviceState;
    UCHAR minor;
};

// Declared ahead because the completion routines below call it.
NTSTATUS RunPowerMachine(PowerContext* context, PowerEvent event, NTSTATUS eventStatus);

// Working maps to D0; every other state gives PowerDeviceD3 unless the capabilities table holds a
// higher value. Example: a mapped D2 (3) is not above D3 (4), so D3 results; an out-of-range
// system state leaves PowerDeviceUnspecified (0), which also gives D3.
DEVICE_POWER_STATE DeviceStateFor(const ControlDeviceExtension* extension, SYSTEM_POWER_STATE system)
{
    if (system == PowerSystemWorking) return PowerDeviceD0;
    DEVICE_POWER_STATE mapped = PowerDeviceUnspecified;
    if (system > PowerSystemUnspecified && system < PowerSystemMaximum) {
        mapped = extension->capabilities.DeviceState[system];
    }
    return mapped > PowerDeviceD3 ? mapped : PowerDeviceD3;
}

SYSTEM_POWER_STATE RequestedSystemState(PIRP irp)
{
    // Meaningful only for system requests, and the machine calls it only from system-request
    // paths.
    return IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
}

// Completes the request from dispatch context, or lets the I/O manager go on
// completing it when the machine runs inside the lower driver's completion.
NTSTATUS Finish(PowerContext* context, NTSTATUS status, bool inLowerCompletion)
{
    ControlDeviceExtension* extension = context->extension;
    PIRP irp = context->irp;
    PoStartNextPowerIrp(irp);
    if (!inLowerCompletion) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    context->state = PowerState::PowerDone;
    // Drops the reference StartRequest took with the context as tag.
    IoReleaseRemoveLock(&extension->removeLock, context);
    FreePool(context, kPowerTag);
    return inLowerCompletion ? STATUS_CONTINUE_COMPLETION : STATUS_PENDING;
}

// Returns the machine's result: STATUS_MORE_PROCESSING_REQUIRED while a system request waits for
// its device request, STATUS_CONTINUE_COMPLETION when it finishes.
NTSTATUS LowerCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    return RunPowerMachine(static_cast<PowerContext*>(context), PowerEvent::LowerDone, irp->IoStatus.Status);
}

void DeviceRequestCompletion(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    RunPowerMachine(static_cast<PowerContext*>(context), PowerEvent::DeviceRequestDone, ioStatus->Status);
}

NTSTATUS Forward(PowerContext* context, PowerState next)
{
    // The state is set before the call because the completion routine may run before PoCallDriver
    // returns. The lower driver's return value is ignored, since the completion routine carries
    // the request on.
    context->state = next;
    IoCopyCurrentIrpStackLocationToNext(context->irp);
    IoSetCompletionRoutine(context->irp, LowerCompletion, context, TRUE, TRUE, TRUE);
    PoCallDriver(context->extension->lowerDevice, context->irp);
    return STATUS_PENDING;
}

NTSTATUS RequestDevicePower(PowerContext* context, PowerState next)
{
    context->state = next;
    // The minor code is reused, so a system query leads to a device query. The new request goes to
    // the top of the stack holding physicalDevice and returns through DispatchFunctionPower with
    // its own context.
    context->requestedDeviceState = DeviceStateFor(context->extension, RequestedSystemState(context->irp));
    POWER_STATE state;
    state.DeviceState = context->requestedDeviceState;
    return PoRequestPowerIrp(context->extension->physicalDevice, context->minor, state, DeviceRequestCompletion,
                             context, nullptr);
}

// Back in D0: the USB device can be addressed again, so the engine restarts
// from its settings in memory, at PASSIVE_LEVEL.
void ResumeWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    // The work item is both the context and the remove-lock tag. It is freed before that reference
    // is dropped.
    ControlDeviceExtension* extension = FunctionExtension(device);
    if (extension->device != nullptr) ResumeUsbAudioDevice(extension->device);
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
    IoReleaseRemoveLock(&extension->removeLock, context);
}

void QueueResume(ControlDeviceExtension* extension)
{
    PIO_WORKITEM item = IoAllocateWorkItem(extension->self);
    // With no work item, or a refused remove lock during removal, no resume happens; the power
    // request completes regardless.
    if (item == nullptr) return;
    if (!NT_SUCCESS(IoAcquireRemoveLock(&extension->removeLock, item))) {
        IoFreeWorkItem(item);
        return;
    }
    IoQueueWorkItem(item, ResumeWorkItem, DelayedWorkQueue, item);
}

void RecordDeviceState(ControlDeviceExtension* extension, DEVICE_POWER_STATE state)
{
    extension->devicePowerState = state;
    POWER_STATE powerState;
    powerState.DeviceState = state;
    PoSetPowerState(extension->self, DevicePowerState, powerState);
}

NTSTATUS StartRequest(PowerContext* context)
{
    ControlDeviceExtension* extension = context->extension;
    PIRP irp = context->irp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Every path below returns STATUS_PENDING, so the request is marked pending first.
    IoMarkIrpPending(irp);
    IoAcquireRemoveLock(&extension->removeLock, context);  // held until the request is finished

    if (stack->Parameters.Power.Type == SystemPowerState) {
        // Larger values are deeper sleep, and an equal state takes the down path. Example: Working
        // (1) to Sleeping3 (4) requests D3 first and forwards the system request after. Sleeping3
        // back to Working forwards first and requests D0 once the lower drivers are done.
        if (stack->Parameters.Power.State.SystemState >= extension->systemPowerState) {
            const NTSTATUS status = RequestDevicePower(context, PowerState::SysDownDeviceRequested);
            // If the device request cannot be issued, the system request is completed here from
            // dispatch context.
            if (!NT_SUCCESS(status)) Finish(context, status, false);
            return STATUS_PENDING;
        }
        return Forward(context, PowerState::SysUpForwarded);
    }

    const DEVICE_POWER_STATE requested = stack->Parameters.Power.State.DeviceState;
    context->requestedDeviceState = requested;
    context->previousDeviceState = extension->devicePowerState;
    if (context->minor == IRP_MN_SET_POWER) {
        // Powering up goes down first, and the new state is recorded only after the lower drivers
        // succeed. An equal state takes the down path without recording anything.
        if (requested < extension->devicePowerState) return Forward(context, PowerState::DevUpForwarded);
        // Going down is recorded before the request reaches the device.
        if (extension->devicePowerState < requested) RecordDeviceState(extension, requested);
        return Forward(context, PowerState::DevDownForwarded);
    }
    return Forward(context, requested < extension->devicePowerState ? PowerState::DevQueryUpForwarded
                                                                    : PowerState::DevQueryDownForwarded);
}

NTSTATUS RunPowerMachine(PowerContext* context, PowerEvent event, NTSTATUS eventStatus)
{
    ControlDeviceExtension* extension = context->extension;
    const bool isSet = context->minor == IRP_MN_SET_POWER;
    switch (context->state) {
    case PowerState::PowerNew:
        if (event != PowerEvent::NewRequest) break;
        return StartRequest(context);

    case PowerState::SysUpForwarded:
        if (event != PowerEvent::LowerDone) break;
        if (!NT_SUCCESS(eventStatus)) return Finish(context, eventStatus, true);
        // Recorded only for a set request, and before the device request is issued.
        if (isSet) extension->systemPowerState = RequestedSystemState(context->irp);
        {
            const NTSTATUS status = RequestDevicePower(context, PowerState::SysUpDeviceRequested);
            if (!NT_SUCCESS(status)) {
                // Set on the request so the completion that continues reports this failure.
                context->irp->IoStatus.Status = status;
                return Finish(context, status, true);
            }
        }
        return STATUS_MORE_PROCESSING_REQUIRED;  // held until the device request is done

    case PowerState::SysUpDeviceRequested:
        if (event != PowerEvent::DeviceRequestDone) break;
        // The system request, held since SysUpForwarded, completes here with the device request's
        // status.
        return Finish(context, eventStatus, false);

    case PowerState::SysDownDeviceRequested:
        if (event != PowerEvent::DeviceRequestDone) break;
        // A failed device request ends the system request before it reaches the lower drivers.
        if (!NT_SUCCESS(eventStatus)) return Finish(context, eventStatus, false);
        return Forward(context, PowerState::SysDownForwarded);

    case PowerState::SysDownForwarded:
        if (event != PowerEvent::LowerDone) break;
        // Recorded for a set request whatever the lower drivers returned.
        if (isSet) extension->systemPowerState = RequestedSystemState(context->irp);
        return Finish(context, eventStatus, true);

    case PowerState::DevUpForwarded:
        if (event != PowerEvent::LowerDone) break;
        if (NT_SUCCESS(eventStatus) && isSet) {
            RecordDeviceState(extension, context->requestedDeviceState);
            // The resume is queued only once the lower drivers have reached D0 successfully, and
            // it runs through a work item because it needs PASSIVE_LEVEL.
            if (context->requestedDeviceState == PowerDeviceD0) QueueResume(extension);
        }
        return Finish(context, eventStatus, true);

    case PowerState::DevDownForwarded:
    case PowerState::DevQueryUpForwarded:
    case PowerState::DevQueryDownForwarded:
        if (event != PowerEvent::LowerDone) break;
        return Finish(context, eventStatus, true);

    case PowerState::PowerDone:
        break;
    }
    return STATUS_UNSUCCESSFUL;  // an event this state does not expect changes nothing
}

}  // namespace

NTSTATUS DispatchFunctionPower(PDEVICE_OBJECT device, PIRP irp)
{
    ControlDeviceExtension* extension = FunctionExtension(device);
    NTSTATUS status = IoAcquireRemoveLock(&extension->removeLock, irp);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        return CompleteRequest(irp, status);
    }

    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // Other minor codes pass down unchanged, after PoStartNextPowerIrp lets the next power request
    // through.
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        status = PoCallDriver(extension->lowerDevice, irp);
        IoReleaseRemoveLock(&extension->removeLock, irp);
        return status;
    }

    // Nonpaged because the completion routines that read it may run at DISPATCH_LEVEL.
    auto* context = static_cast<PowerContext*>(AllocateNonPaged(sizeof(PowerContext), kPowerTag));
    if (context == nullptr) {
        PoStartNextPowerIrp(irp);
        status = CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    } else {
        context->extension = extension;
        context->irp = irp;
        context->state = PowerState::PowerNew;
        context->minor = minor;
        status = RunPowerMachine(context, PowerEvent::NewRequest, STATUS_SUCCESS);
    }
    // The request's own reference can go now, because the context holds a separate one until
    // Finish.
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return status;
}

}  // namespace nodral
