// The power manager: system sleep and wake, and the Po calls drivers make.
#include "platform/km/internal.h"

namespace km {

// Callers pass whether the nodes are going to sleep as the `childrenFirst` argument. Sleep
// therefore walks the list in one order and wake in the other.
std::vector<DeviceNode*> StartedNodes(Kernel::Impl& k, bool childrenFirst);

PowerManager::PowerManager(Kernel& kernel) : kernel_(kernel) {}

namespace {
// Builds a system-state power IRP for the top of the PDO's device stack, sends it synchronously
// and returns the driver's final status. The reference taken on the top device is dropped only
// after the request has completed.
NTSTATUS SendSystemPowerIrp(Kernel::Impl& k, PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state)
{
    SystemContextScope system;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = AllocateManagerIrp(k, top->StackSize, nullptr);
    // Power and PnP IRPs start as STATUS_NOT_SUPPORTED, so a stack where no driver handles the
    // request reports that status rather than success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    next->Parameters.Power.Type = SystemPowerState;
    next->Parameters.Power.State.SystemState = state;
    // Maps the target state to an action: Working gives PowerActionNone, Hibernate gives
    // PowerActionHibernate, Shutdown gives PowerActionShutdown, and every other sleep state gives
    // PowerActionSleep.
    next->Parameters.Power.ShutdownType = state == PowerSystemWorking     ? PowerActionNone
                                          : state == PowerSystemHibernate ? PowerActionHibernate
                                          : state == PowerSystemShutdown  ? PowerActionShutdown
                                                                          : PowerActionSleep;
    NTSTATUS status = SendAndWait(k, top, irp);
    ObDereferenceObject(top);
    return status;
}
}  // namespace

// Returns false without touching any device or the recorded state when a query is vetoed. A failed
// set request only clears the result: the remaining nodes still get the request, the state is
// still recorded and listeners are still told.
bool PowerManager::SetSystemState(SYSTEM_POWER_STATE state)
{
    auto& k = kernel_.impl();
    bool sleeping = state != PowerSystemWorking;
    auto nodes = StartedNodes(k, sleeping);
    bool ok = true;
    if (sleeping) {
        // A device may veto the query; then nothing goes to sleep.
        for (DeviceNode* node : nodes) {
            if (!NT_SUCCESS(SendSystemPowerIrp(k, kernel_.Pnp().Pdo(node), IRP_MN_QUERY_POWER, state))) return false;
        }
    }
    for (DeviceNode* node : nodes) {
        if (!NT_SUCCESS(SendSystemPowerIrp(k, kernel_.Pnp().Pdo(node), IRP_MN_SET_POWER, state))) ok = false;
    }
    systemState_ = state;
    // Listeners are copied under the lock and called after it is released. A listener can
    // therefore add or remove listeners without waiting on the lock held by this call.
    std::vector<std::function<void(SYSTEM_POWER_STATE)>> listeners;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, listener] : stateListeners_) listeners.push_back(listener);
    }
    for (auto& listener : listeners) listener(state);
    return ok;
}

// Each listener gets the next number from `nextListener_`, and that number is the key
// `RemoveStateListener` takes.
int PowerManager::AddStateListener(std::function<void(SYSTEM_POWER_STATE)> listener)
{
    std::lock_guard lock(mutex_);
    int id = nextListener_++;
    stateListeners_[id] = std::move(listener);
    return id;
}

void PowerManager::RemoveStateListener(int id)
{
    std::lock_guard lock(mutex_);
    stateListeners_.erase(id);
}

// A device with no state recorded through `PoSetPowerState` reads as PowerDeviceUnspecified.
DEVICE_POWER_STATE PowerManager::DeviceState(PDEVICE_OBJECT device) const
{
    std::lock_guard lock(mutex_);
    auto it = deviceStates_.find(device);
    return it == deviceStates_.end() ? PowerDeviceUnspecified : it->second;
}

// `previous` must be non-null. For a device state, the old value is returned (PowerDeviceD0 if
// none was recorded) and the new one stored. For a system state, the current system state is
// reported and nothing is stored.
void PowerManager::RecordDeviceState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state,
                                     POWER_STATE* previous)
{
    std::lock_guard lock(mutex_);
    if (type == DevicePowerState) {
        auto it = deviceStates_.find(device);
        previous->DeviceState = it == deviceStates_.end() ? PowerDeviceD0 : it->second;
        deviceStates_[device] = state.DeviceState;
    } else {
        previous->SystemState = systemState_;
    }
}

}  // namespace km

using km::Kernel;
namespace rule = km::rule;

namespace {
Kernel::Impl& K()
{
    return Kernel::Current().impl();
}
}  // namespace

// After the minor code and IRQL checks, this always returns STATUS_PENDING. The IRP is only built
// here; the queued system work sends it and then releases the reference on the stack's top device.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    auto& k = K();
    k.RequireIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp", rule::kIrql);
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    // The requesting driver is captured now so the completion callback runs as that driver, even
    // though completion happens on another thread.
    PDRIVER_OBJECT requester = km::CurrentThread().driver;
    PIRP irp = km::AllocateManagerIrp(k, top->StackSize, [=](PIRP done) {
        if (CompletionFunction) {
            // The callback receives a pointer to this local copy of the IRP's final status, not to
            // the IRP's own status block.
            IO_STATUS_BLOCK status = done->IoStatus;
            km::CallAsDriver(requester, "power request callback",
                             [&] { CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &status); });
        }
    });
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = PowerState;
    if (Irp) *Irp = irp;
    // The power manager sends the request later, from a system thread.
    k.QueueSystemWork([top, irp] {
        IoCallDriver(top, irp);
        ObDereferenceObject(top);
    });
    return STATUS_PENDING;
}

// Only checks the caller's IRQL; it has no other effect.
void PoStartNextPowerIrp(PIRP Irp)
{
    UNREFERENCED_PARAMETER(Irp);
    K().RequireIrqlAtMost(DISPATCH_LEVEL, "PoStartNextPowerIrp", rule::kIrql);
}

// Reports a power-rule failure when the next stack location is not IRP_MJ_POWER; the IRP then goes
// to `IoCallDriver`.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER) {
        K().Fail(rule::kPower, "PoCallDriver with an IRP that is not IRP_MJ_POWER");
    }
    return IoCallDriver(DeviceObject, Irp);
}

// Returns the state that `RecordDeviceState` reports as previous. The value is zero-initialised
// before being filled in.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    POWER_STATE previous{};
    Kernel::Current().Power().RecordDeviceState(DeviceObject, Type, State, &previous);
    return previous;
}
