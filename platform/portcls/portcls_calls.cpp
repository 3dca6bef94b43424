// The Pc* calls of an adapter driver and PortCls's IRP handling: PnP (start
// calls the adapter's StartDevice after the lower stack has started; stop and
// removal tear the subdevices down), power (the adapter's
// IAdapterPowerManagement hears every device power change), creates by
// subdevice name, and everything else passed down. Plus the KMDF calls of a
// driver in miniport mode.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/km/internal.h"
#include "platform/portcls/internal.h"

namespace pcm {

namespace {

// Prefixes the detail with "PortCls: " and reports it through the current kernel's verifier under
// the given rule, so Fail(rule, "x") reports "PortCls: x"; callers still decide for themselves
// what status the request gets.
void Fail(const std::string& rule, const std::string& detail)
{
    km::Kernel::Current().ReportVerifierFailure(rule, "PortCls: " + detail);
}

// KS attaches an object header to the FsContext of every file object it
// creates and reads it back for every later request on that file object: a
// file object KS did not create (FsContext empty or someone else's) is
// dereferenced as garbage on Windows. The model keeps the headers it hands
// out and fails the verifier on a request whose file object has none.
struct KsObjectHeader {
    // Copied from the registered name that the create matched, so it keeps the spelling the
    // subdevice was registered with.
    std::u16string subdevice;
};
std::mutex g_headerMutex;
// Holds the address of each header that a create handed out and no close has freed yet; lookups
// compare FsContext pointer values only, under g_headerMutex.
std::set<const void*> g_headers;

// Whether the request's file object (if any) carries one of KS's headers;
// reports the failure when it does not.
bool HasKsHeader(PIO_STACK_LOCATION stack)
{
    // A request with no file object has no header to check, so it passes.
    if (stack->FileObject == nullptr) return true;
    {
        std::lock_guard lock(g_headerMutex);
        // The lock ends before Fail runs, so the verifier report is made without g_headerMutex
        // held.
        if (g_headers.count(stack->FileObject->FsContext) != 0) return true;
    }
    Fail(km::rule::kObject, "request (major " + std::to_string(stack->MajorFunction) +
                                ") on a file object without a KS object header reached PcDispatchIrp");
    return false;
}

std::mutex g_wdfMutex;
// Each driver object's live WDFDRIVER and WDFDEVICE objects; g_wdfOwner maps each object back to
// its driver. Both maps change together under g_wdfMutex, and g_bindings is guarded by the same
// mutex.
std::map<PDRIVER_OBJECT, std::set<void*>> g_wdfObjects;  // live KMDF objects per driver
std::map<void*, PDRIVER_OBJECT> g_wdfOwner;

}  // namespace

// A registered subdevice's KSCATEGORY_AUDIO interface (reference string: its
// name) is enabled while the subdevice exists.
void SetAudioInterface(DeviceContext* context, const std::u16string& name, bool enable)
{
    // The reference string needs a writable buffer, so the name is copied into a local that
    // outlives the calls below.
    std::u16string copy = name;
    UNICODE_STRING reference;
    reference.Buffer = copy.data();
    // UNICODE_STRING lengths are in bytes: a four-character name such as "Wave" gives Length 8.
    reference.Length = static_cast<USHORT>(copy.size() * sizeof(WCHAR));
    reference.MaximumLength = reference.Length;
    UNICODE_STRING link{};
    // Registering the same PDO, category and reference string again yields the same symbolic link,
    // which is how teardown finds the link to disable. If registration fails, the interface state
    // is left as it was and the caller is not told.
    if (NT_SUCCESS(IoRegisterDeviceInterface(context->pdo, &KSCATEGORY_AUDIO, &reference, &link))) {
        IoSetDeviceInterfaceState(&link, enable ? TRUE : FALSE);
        // The link's buffer was allocated by IoRegisterDeviceInterface and is freed here on each
        // call.
        RtlFreeUnicodeString(&link);
    }
}

namespace {

void TeardownSubdevices(DeviceContext* context)
{
    std::vector<Subdevice> subdevices;
    {
        std::lock_guard lock(context->mutex);
        // Swapping takes the whole list under the lock and leaves the context empty. A second
        // teardown, such as a stop followed by a remove, finds nothing to do. Releases then run
        // outside context->mutex.
        subdevices.swap(context->subdevices);
        // Connections are cleared with the subdevices because they point at those subdevices'
        // ports.
        context->connections.clear();
    }
    // Last registered first, as the subdevices' factories go away.
    for (auto it = subdevices.rbegin(); it != subdevices.rend(); ++it) {
        SetAudioInterface(context, it->name, false);
        ReleaseSubdevice(*it);
    }
}

// Completes without a priority boost and returns the status, so a dispatch routine can return the
// call's result directly; Information defaults to 0.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here and leaves the IRP with the
// waiting caller, which must complete it again. The event is set only when the lower driver
// returned pending, because only then does the caller wait.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the IRP down and waits for it to come back (IoForwardIrpSynchronously).
NTSTATUS ForwardAndWait(DeviceContext* context, PIRP irp)
{
    // The event can live on the stack because this function does not return until the completion
    // routine has run.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Copying gives the lower driver the same parameters and gives this driver a slot for its
    // completion routine.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUEs run the routine on success, on error and on cancel, so the wait always ends.
    IoSetCompletionRoutine(irp, SignalOnCompletion, &event, TRUE, TRUE, TRUE);
    // When the lower driver did not return pending, the completion routine has already run, so
    // there is nothing to wait for.
    if (IoCallDriver(context->lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    // The caller still owns the IRP and must call IoCompleteRequest after using this status.
    return irp->IoStatus.Status;
}

NTSTATUS PassDown(DeviceContext* context, PIRP irp)
{
    // Skipping lets the lower driver reuse this stack location with no completion routine; the IRP
    // must not be touched after IoCallDriver.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(context->lower, irp);
}

void ChangePower(DeviceContext* context, DEVICE_POWER_STATE state)
{
    // Only a real change is reported: a second set to D3 while already in D3 makes no adapter
    // callback and no PoSetPowerState.
    if (context->deviceState == state) return;
    context->deviceState = state;
    POWER_STATE power;
    power.DeviceState = state;
    if (context->power != nullptr) context->power->PowerChangeState(power);
    PoSetPowerState(context->fdo, DevicePowerState, power);
}

NTSTATUS DispatchPower(DeviceContext* context, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DEVICE_POWER_STATE target = PowerDeviceUnspecified;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        // System states map to device states: PowerSystemWorking gives D0, and any sleep state
        // gives D3, so a query for S3 asks the adapter about D3. Other minor functions leave the
        // target unspecified.
        target = stack->Parameters.Power.Type == DevicePowerState
                     ? stack->Parameters.Power.State.DeviceState
                     : (stack->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0
                                                                                         : PowerDeviceD3);
    }
    // A veto from the adapter completes the IRP with the adapter's status and does not send it
    // down.
    if (stack->MinorFunction == IRP_MN_QUERY_POWER && context->power != nullptr) {
        POWER_STATE query;
        query.DeviceState = target;
        NTSTATUS status = context->power->QueryPowerChangeState(query);
        if (!NT_SUCCESS(status)) {
            PoStartNextPowerIrp(irp);
            return CompleteIrp(irp, status);
        }
    }
    // Going to sleep the adapter hears it before the lower stack; waking, after.
    const bool waking = stack->MinorFunction == IRP_MN_SET_POWER && target == PowerDeviceD0;
    // When powering down (D1 to D3), the adapter is told and the state is recorded before lower
    // drivers lose power.
    if (stack->MinorFunction == IRP_MN_SET_POWER && !waking && target != PowerDeviceUnspecified) {
        ChangePower(context, target);
    }
    // Each path that sends the IRP down calls PoStartNextPowerIrp once before the IRP leaves this
    // driver.
    PoStartNextPowerIrp(irp);
    if (waking) {
        // When waking, the lower stack must reach D0 first, so the IRP is sent down synchronously,
        // the adapter is told afterwards, and the IRP held by SignalOnCompletion is completed
        // here.
        NTSTATUS status = ForwardAndWait(context, irp);
        ChangePower(context, PowerDeviceD0);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    IoSkipCurrentIrpStackLocation(irp);
    // All other power IRPs, including device queries and sets that target D0 from system power, go
    // down through PoCallDriver.
    return PoCallDriver(context->lower, irp);
}

NTSTATUS DispatchPnp(DeviceContext* context, PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower stack starts first. StartDevice runs only if that succeeds; otherwise the
        // lower stack's failure completes the IRP.
        NTSTATUS status = ForwardAndWait(context, irp);
        if (NT_SUCCESS(status)) {
            // The state is set directly rather than through ChangePower, so the adapter gets no
            // PowerChangeState call for a start; StartDevice's third argument is passed as null.
            context->deviceState = PowerDeviceD0;
            status = context->start(device, irp, nullptr);
        }
        return CompleteIrp(irp, status, 0);
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // Subdevices are released and their interfaces disabled before the IRP goes down.
        TeardownSubdevices(context);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // Removal runs in this order: teardown, drop the reference taken in
        // PcRegisterAdapterPowerManagement, pass down, detach, clear the extension's context
        // pointer, free the context, and delete the device. context->lower is still read before
        // the context is freed.
        TeardownSubdevices(context);
        if (context->power != nullptr) {
            context->power->Release();
            context->power = nullptr;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = PassDown(context, irp);
        IoDetachDevice(context->lower);
        *static_cast<DeviceContext**>(device->DeviceExtension) = nullptr;
        delete context;
        IoDeleteDevice(device);
        return status;
    }
    // PortCls accepts these queries and cancels as successful but still passes them down, so lower
    // drivers keep their say.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    default:
        return PassDown(context, irp);
    }
}

}  // namespace
// Declared here and defined after WdfObject below, so the unload can count devices without seeing
// that struct.
bool IsWdfDevice(void* object);
namespace {

// PortCls's unload: the adapter driver calls it from its own. Everything
// PortCls handed out must have been released by now.
void PortClsUnload(PDRIVER_OBJECT driver)
{
    // LiveObjects counts the port and port stream objects still referenced.
    if (LiveObjects() != 0) {
        Fail(km::rule::kObject, std::to_string(LiveObjects()) + " port or port stream object(s) still referenced at unload");
    }
    // The KMDF driver object goes after PortCls's unload; its miniport devices before.
    std::lock_guard lock(g_wdfMutex);
    auto it = g_wdfObjects.find(driver);
    size_t devices = 0;
    if (it != g_wdfObjects.end()) {
        for (void* object : it->second) devices += IsWdfDevice(object) ? 1 : 0;
    }
    if (devices != 0) Fail(km::rule::kObject, std::to_string(devices) + " KMDF miniport device(s) not deleted at unload");
}

}  // namespace

}  // namespace pcm

using pcm::DeviceContext;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice)
{
    UNREFERENCED_PARAMETER(RegistryPathName);
    if (DriverObject == nullptr || AddDevice == nullptr) return STATUS_INVALID_PARAMETER;
    // Every major function is routed to PcDispatchIrp, and unload goes to PortClsUnload, which the
    // adapter chains from its own; the registry path is ignored.
    DriverObject->DriverExtension->AddDevice = AddDevice;
    for (auto& dispatch : DriverObject->MajorFunction) dispatch = PcDispatchIrp;
    DriverObject->DriverUnload = pcm::PortClsUnload;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE_PTR StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    UNREFERENCED_PARAMETER(MaxObjects);
    // The extension's first pointer-sized slot holds the DeviceContext pointer, so anything
    // smaller than PORT_CLASS_DEVICE_EXTENSION_SIZE is refused; MaxObjects is ignored.
    if (StartDevice == nullptr || DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    RtlZeroMemory(device->DeviceExtension, DeviceExtensionSize);
    auto* context = new DeviceContext();
    context->fdo = device;
    context->pdo = PhysicalDeviceObject;
    context->start = StartDevice;
    // If attaching fails, both the context and the device are freed and nothing is stored in the
    // extension.
    context->lower = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (context->lower == nullptr) {
        delete context;
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    *static_cast<DeviceContext**>(device->DeviceExtension) = context;
    // One more stack location than the lower device, so each driver in the stack has one: a lower
    // StackSize of 2 gives 3.
    device->StackSize = static_cast<CCHAR>(context->lower->StackSize + 1);
    // DO_POWER_PAGABLE keeps power IRPs at a level where ForwardAndWait's wait is allowed;
    // clearing DO_DEVICE_INITIALIZING lets the I/O manager send requests.
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext* context = pcm::ContextOf(DeviceObject);
    // After a remove, the extension holds no context, so a late IRP fails with
    // STATUS_NO_SUCH_DEVICE.
    if (context == nullptr) return pcm::CompleteIrp(Irp, STATUS_NO_SUCH_DEVICE);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return pcm::DispatchPnp(context, DeviceObject, Irp);
    case IRP_MJ_POWER:
        return pcm::DispatchPower(context, Irp);
    case IRP_MJ_CREATE: {
        // A create names the subdevice whose filter it opens.
        std::u16string name;
        if (stack->FileObject != nullptr) name = km::FromUnicodeString(&stack->FileObject->FileName);
        // "\Wave" becomes "Wave". Both sides are narrowed before comparing, and the first matching
        // registered name wins. An unknown name gives STATUS_OBJECT_NAME_NOT_FOUND.
        if (!name.empty() && name[0] == u'\\') name.erase(0, 1);
        for (const std::u16string& known : pcm::SubdeviceNames(DeviceObject)) {
            if (km::NarrowString(known) != km::NarrowString(name)) continue;
            if (stack->FileObject != nullptr) {
                // Each successful create gets its own header, which stays in g_headers until
                // close. A create without a file object succeeds but gets no header.
                auto* header = new pcm::KsObjectHeader{known};
                std::lock_guard lock(pcm::g_headerMutex);
                pcm::g_headers.insert(header);
                stack->FileObject->FsContext = header;
            }
            return pcm::CompleteIrp(Irp, STATUS_SUCCESS);
        }
        return pcm::CompleteIrp(Irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    case IRP_MJ_CLEANUP:
        // Cleanup only checks the header; close frees it.
        if (!pcm::HasKsHeader(stack)) return pcm::CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
        return pcm::CompleteIrp(Irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
        if (!pcm::HasKsHeader(stack)) return pcm::CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
        if (stack->FileObject != nullptr) {
            auto* header = static_cast<pcm::KsObjectHeader*>(stack->FileObject->FsContext);
            {
                std::lock_guard lock(pcm::g_headerMutex);
                // The header leaves the set before it is freed, and FsContext is cleared, so a
                // second close on the same file object fails the header check.
                pcm::g_headers.erase(header);
            }
            stack->FileObject->FsContext = nullptr;
            delete header;
        }
        return pcm::CompleteIrp(Irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL:
        // WMI requests go down without a header check.
        return pcm::PassDown(context, Irp);
    default:
        // Kernel-streaming requests on the filter handles are served by the
        // model's Filter and Pin objects, not through IRPs.
        pcm::HasKsHeader(stack);
        return pcm::CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT* PhysicalDeviceObject)
{
    DeviceContext* context = pcm::ContextOf(DeviceObject);
    if (context == nullptr || PhysicalDeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    *PhysicalDeviceObject = context->pdo;
    return STATUS_SUCCESS;
}

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    if (OutPort == nullptr) return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    // WaveRT gives NewPort(true) and Topology gives NewPort(false); any other class ID fails with
    // *OutPort left null.
    if (IsEqualGUID(ClassId, CLSID_PortWaveRT)) {
        *OutPort = pcm::NewPort(true);
    } else if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        *OutPort = pcm::NewPort(false);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId)
{
    UNREFERENCED_PARAMETER(ClassId);
    // Always fails, with any output nulled first.
    if (OutMiniport != nullptr) *OutMiniport = nullptr;
    return STATUS_INVALID_PARAMETER;  // PortCls's own miniports are not modelled
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    DeviceContext* context = pcm::ContextOf(DeviceObject);
    pcm::Port* port = pcm::PortFromUnknown(Unknown);
    if (context == nullptr || Name == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string name(Name);
    // Names are compared exactly under context->mutex, although creates compare narrowed names. On
    // success AddRef keeps the port alive until teardown calls ReleaseSubdevice, and the interface
    // is enabled while the lock is held.
    std::lock_guard lock(context->mutex);
    for (auto& s : context->subdevices) {
        if (s.name == name) return STATUS_OBJECT_NAME_COLLISION;
    }
    Unknown->AddRef();
    context->subdevices.push_back(pcm::Subdevice{name, port});
    pcm::SetAudioInterface(context, name, true);
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin)
{
    DeviceContext* context = pcm::ContextOf(DeviceObject);
    pcm::Port* from = pcm::PortFromUnknown(FromUnknown);
    pcm::Port* to = pcm::PortFromUnknown(ToUnknown);
    if (context == nullptr || from == nullptr || to == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(context->mutex);
    // Connections are only recorded: pins and duplicates are not checked, and teardown clears
    // them.
    context->connections.push_back(pcm::Connection{from, FromPin, to, ToPin});
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID PowerContext)
{
    // PowerContext is taken to be the FDO whose context receives the interface.
    DeviceContext* context = pcm::ContextOf(static_cast<PDEVICE_OBJECT>(PowerContext));
    if (context == nullptr || Unknown == nullptr) return STATUS_INVALID_PARAMETER;
    IAdapterPowerManagement* power = nullptr;
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    if (!NT_SUCCESS(status)) return status;
    // QueryInterface added a reference; an earlier registration is released, so only the latest
    // interface hears power changes until remove releases it.
    if (context->power != nullptr) context->power->Release();
    context->power = power;
    return STATUS_SUCCESS;
}

// ---- KMDF in miniport mode -------------------------------------------------------------

namespace {
// WDFDRIVER and WDFDEVICE handles are pointers to these; isDriver tells the two kinds apart, and
// driver is the owning driver object.
struct WdfObject {
    PDRIVER_OBJECT driver;
    bool isDriver;
};
}  // namespace

bool pcm::IsWdfDevice(void* object)
{
    // Valid for any entry of g_wdfObjects, since each of those is a WdfObject.
    return !static_cast<WdfObject*>(object)->isDriver;
}

// ---- the framework and its loader ------------------------------------------------------
//
// The model's KMDF 1.15: the loader binds a driver (one binding per driver
// object) and writes the framework's table into the driver's table pointer;
// only the miniport-mode calls are in the table, every other entry reports a
// call the model does not have. The framework refuses what KMDF refuses.

struct WDF_DRIVER_GLOBALS {
    // Allocated per binding by WdfVersionBind and handed back as the first argument of every table
    // function.
    PDRIVER_OBJECT driver;
};

namespace pcm {
namespace {

constexpr ULONG kFrameworkMajor = 1;
constexpr ULONG kFrameworkMinor = 15;
// Bind accepts major 1 with any minor up to 15, and a FuncCount up to this table size.
constexpr ULONG kFrameworkFunctions = 444;

struct Binding {
    // Compared again at unbind; globals must match too.
    std::u16string registryPath;
    PWDF_DRIVER_GLOBALS globals;
    WDF_VERSION version;
};
std::map<PDRIVER_OBJECT, Binding> g_bindings;  // under g_wdfMutex

PDRIVER_OBJECT DriverOf(PWDF_DRIVER_GLOBALS globals)
{
    // Null globals give null, which never equals the non-null DriverObject that FxDriverCreate
    // requires.
    return globals != nullptr ? globals->driver : nullptr;
}

NTSTATUS FxDriverCreate(PWDF_DRIVER_GLOBALS globals, PDRIVER_OBJECT DriverObject, PCUNICODE_STRING,
                        PWDF_OBJECT_ATTRIBUTES, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver)
{
    if (DriverObject == nullptr || DriverConfig == nullptr || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both rule breaks are reported, but the driver object is still created.
    if (DriverOf(globals) != DriverObject) Fail(km::rule::kObject, "WdfDriverCreate with another driver's globals");
    if ((DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride) == 0) {
        Fail(km::rule::kObject, "a miniport-mode driver must not let KMDF take its dispatch table");
    }
    auto* object = new WdfObject{DriverObject, true};
    {
        std::lock_guard lock(g_wdfMutex);
        g_wdfObjects[DriverObject].insert(object);
        g_wdfOwner[object] = DriverObject;
    }
    if (Driver != nullptr) *Driver = reinterpret_cast<WDFDRIVER>(object);
    return STATUS_SUCCESS;
}

NTSTATUS FxDeviceMiniportCreate(PWDF_DRIVER_GLOBALS, WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES,
                                PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT, PDEVICE_OBJECT, WDFDEVICE* Device)
{
    if (Driver == nullptr || DeviceObject == nullptr || Device == nullptr) return STATUS_INVALID_PARAMETER;
    auto* driverObject = reinterpret_cast<WdfObject*>(Driver);
    // The device is recorded under the same driver object as the WDFDRIVER, so PortClsUnload and
    // unbind count it.
    auto* object = new WdfObject{driverObject->driver, false};
    std::lock_guard lock(g_wdfMutex);
    g_wdfObjects[driverObject->driver].insert(object);
    g_wdfOwner[object] = driverObject->driver;
    *Device = reinterpret_cast<WDFDEVICE>(object);
    return STATUS_SUCCESS;
}

// With g_wdfMutex held.
void DeleteLocked(void* object)
{
    // The caller has already checked that the object is in g_wdfOwner; the object leaves both maps
    // and is freed.
    auto it = g_wdfOwner.find(object);
    g_wdfObjects[it->second].erase(object);
    g_wdfOwner.erase(it);
    delete static_cast<WdfObject*>(object);
}

void FxObjectDelete(PWDF_DRIVER_GLOBALS, WDFOBJECT Object)
{
    std::lock_guard lock(g_wdfMutex);
    // An unknown or already deleted handle is reported and otherwise ignored.
    if (g_wdfOwner.count(Object) == 0) {
        Fail(km::rule::kObject, "WdfObjectDelete of an object that does not exist");
        return;
    }
    if (static_cast<WdfObject*>(Object)->isDriver) {
        Fail(km::rule::kObject, "WdfObjectDelete of the WDFDRIVER, which KMDF forbids: a driver created with "
                                "WdfDriverInitNoDispatchOverride calls WdfDriverMiniportUnload");
        return;
    }
    DeleteLocked(Object);
}

void FxDriverMiniportUnload(PWDF_DRIVER_GLOBALS, WDFDRIVER Driver)
{
    std::lock_guard lock(g_wdfMutex);
    // Only a live WDFDRIVER is deleted; its devices are left in place, so unbind reports any that
    // remain.
    if (g_wdfOwner.count(Driver) == 0 || !reinterpret_cast<WdfObject*>(Driver)->isDriver) {
        Fail(km::rule::kObject, "WdfDriverMiniportUnload of something that is no WDFDRIVER");
        return;
    }
    DeleteLocked(Driver);
}

void FxNotModelled()
{
    // Fills every slot that has no modelled function; it takes no arguments and only reports.
    Fail(km::rule::kObject, "a KMDF function the model does not have was called through the table");
}

WDFFUNC* FrameworkTable()
{
    static WDFFUNC table[kFrameworkFunctions] = {};
    static std::once_flag filled;
    // Filled once even with concurrent binds: every slot defaults to FxNotModelled, then four
    // slots get the modelled functions. Every binding receives the same table.
    std::call_once(filled, [] {
        for (WDFFUNC& entry : table) entry = FxNotModelled;
        table[116] = reinterpret_cast<WDFFUNC>(&FxDriverCreate);
        table[200] = reinterpret_cast<WDFFUNC>(&FxDeviceMiniportCreate);
        table[201] = reinterpret_cast<WDFFUNC>(&FxDriverMiniportUnload);
        table[208] = reinterpret_cast<WDFFUNC>(&FxObjectDelete);
    });
    return table;
}

}  // namespace

std::vector<KmdfBinding> KmdfBindings()
{
    std::lock_guard lock(g_wdfMutex);
    std::vector<KmdfBinding> result;
    for (auto& [driver, binding] : g_bindings) {
        // Returns a copy made under the lock, ordered by driver object pointer.
        result.push_back({driver, binding.version.Major, binding.version.Minor, binding.registryPath});
    }
    return result;
}

}  // namespace pcm

extern "C" NTSTATUS WdfVersionBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                                   PWDF_COMPONENT_GLOBALS* ComponentGlobals)
{
    using namespace pcm;
    // Checks run in order: null or size errors first, then the component name, then the version,
    // then duplicates. Version 1.9 binds, while 1.19 and 2.0 are refused; a FuncCount of 445 is
    // refused.
    if (DriverObject == nullptr || RegistryPath == nullptr || BindInfo == nullptr || ComponentGlobals == nullptr ||
        BindInfo->Size != sizeof(WDF_BIND_INFO) || BindInfo->FuncTable == nullptr || BindInfo->Component == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (std::u16string(BindInfo->Component) != u"KmdfLibrary") return STATUS_OBJECT_NAME_NOT_FOUND;
    // A driver built for a later framework, or asking for more functions than it has, cannot run here.
    if (BindInfo->Version.Major != kFrameworkMajor || BindInfo->Version.Minor > kFrameworkMinor ||
        BindInfo->FuncCount > kFrameworkFunctions) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    std::lock_guard lock(g_wdfMutex);
    if (g_bindings.count(DriverObject) != 0) {
        Fail(km::rule::kObject, "a driver bound to KMDF twice");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Freed by the matching WdfVersionUnbind.
    auto* globals = new WDF_DRIVER_GLOBALS{DriverObject};
    g_bindings[DriverObject] = Binding{km::FromUnicodeString(RegistryPath), globals, BindInfo->Version};
    *reinterpret_cast<WDFFUNC**>(BindInfo->FuncTable) = FrameworkTable();
    *ComponentGlobals = reinterpret_cast<PWDF_COMPONENT_GLOBALS>(globals);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfVersionUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                                     PWDF_COMPONENT_GLOBALS ComponentGlobals)
{
    using namespace pcm;
    if (RegistryPath == nullptr || BindInfo == nullptr || ComponentGlobals == nullptr) return STATUS_INVALID_PARAMETER;
    auto* globals = reinterpret_cast<PWDF_DRIVER_GLOBALS>(ComponentGlobals);
    std::lock_guard lock(g_wdfMutex);
    auto it = g_bindings.find(globals->driver);
    // The binding is found through the driver stored in the globals and must hold these same
    // globals.
    if (it == g_bindings.end() || it->second.globals != globals) {
        Fail(km::rule::kObject, "WdfVersionUnbind of a binding that does not exist");
        return STATUS_INVALID_PARAMETER;
    }
    if (it->second.registryPath != km::FromUnicodeString(RegistryPath)) {
        // A mismatched path is reported, but unbinding continues.
        Fail(km::rule::kObject, "WdfVersionUnbind with another registry path than the bind's");
    }
    auto objects = g_wdfObjects.find(globals->driver);
    if (objects != g_wdfObjects.end() && !objects->second.empty()) {
        // Any object counts, the WDFDRIVER included, so a driver that never called
        // WdfDriverMiniportUnload reports at least 1.
        Fail(km::rule::kObject, std::to_string(objects->second.size()) + " KMDF object(s) left when the driver unbinds");
    }
    // With the binding gone, the same driver object can bind again.
    g_bindings.erase(it);
    delete globals;
    return STATUS_SUCCESS;
}
