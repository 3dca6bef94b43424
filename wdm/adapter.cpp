// The AudioAdapter: one per started device. It installs each endpoint as a
// topology subdevice and a WaveRT subdevice joined by a physical connection,
// keeps a record of every subdevice it installed, fires the format-change
// event on all of them, and follows the device power state for PortCls.
//
// The record list is built during start and emptied by stop and removal
// (serialised with each other by PnP) while request dispatch walks it to fire
// format-change events. A spin lock guards the list: SignalFormatChange walks
// it under the lock (GenerateEventList may be called at DISPATCH_LEVEL), and
// ReleaseSubdevices unhooks the whole list under the lock, then releases the
// interfaces with the lock dropped.
#include "wdm/private.h"

namespace nodral::wdm {
namespace {

// One entry in the adapter's list of installed subdevices. It holds its own reference on every
// interface it stores, and FreeRecord gives all of them back. The two optional interfaces stay
// null when the port or miniport does not expose them.
struct SubdeviceRecord {
    LIST_ENTRY links;
    // Holds up to 259 characters plus the terminator. AddRecord cuts longer names to fit, and
    // FindRecord compares against this stored copy.
    WCHAR name[260];
    PUNKNOWN port;
    PUNKNOWN miniport;
    PADAPTERPOWERMANAGEMENT miniportPower;
    PPORTEVENTS portEvents;
};

// Exact, case-sensitive comparison of two zero-terminated wide strings. The loop stops at the
// first difference or at the end of a. For example, "Wave" against "WaveX" stops with a at 0 and b
// at 'X', so it returns false. Two empty strings compare equal.
bool EqualNames(PCWSTR a, PCWSTR b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Lets the cleanup paths pass interfaces that were never obtained without checking them first.
void ReleaseInterface(IUnknown* unknown)
{
    if (unknown != nullptr) unknown->Release();
}

// A single object answers both as the private adapter interface and as PortCls power management.
// Both casts in QueryInterface share the one reference count.
class AudioAdapter final : public IAdapterPrivate, public IAdapterPowerManagement {
  public:
    AudioAdapter()
    {
        // The creator gets the first reference; CreateAudioAdapter hands it to its caller.
        refs_ = 1;
        powerState_ = PowerDeviceD0;
        InitializeListHead(&records_);
        KeInitializeSpinLock(&recordsLock_);
    }

    // Runs from Release when the count reaches zero. Records are freed before the ETW helper and
    // the WDF device go, so miniports see a live adapter while their references are dropped.
    ~AudioAdapter()
    {
        ReleaseSubdevices();
        SetEtwHelper(nullptr);
        if (wdfDevice_ != nullptr) WdfObjectDelete(wdfDevice_);
    }

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override
    {
        // Any interface not listed below fails with a nulled out-pointer and no reference taken.
        if (object == nullptr) return STATUS_INVALID_PARAMETER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, kAdapterPrivateInterfaceGuid)) {
            *object = static_cast<IAdapterPrivate*>(this);
        } else if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
            *object = static_cast<IAdapterPowerManagement*>(this);
        } else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    // The count is read from the local value, because DeleteObject may already have destroyed the
    // object when it returns.
    ULONG Release() override
    {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) DeleteObject(this, kAdapterTag);
        return static_cast<ULONG>(left);
    }

    NTSTATUS Initialize(PDEVICE_OBJECT deviceObject) override;
    PDEVICE_OBJECT GetDeviceObject() override { return device_; }
    PDEVICE_OBJECT GetPhysicalDeviceObject() override { return pdo_; }
    DEVICE_POWER_STATE GetPowerState() override { return powerState_; }
    NTSTATUS WriteEtwEvent(ULONG type, ULONGLONG d1, ULONGLONG d2, ULONGLONG d3, ULONGLONG d4) override
    {
        PPORTCLSETWHELPER helper = etwHelper_;
        return helper != nullptr ? helper->MiniportWriteEtwEvent(type, d1, d2, d3, d4) : STATUS_SUCCESS;
    }
    void SetEtwHelper(PPORTCLSETWHELPER helper) override
    {
        // The new helper gets its reference before the old one is released. Setting the helper it
        // already holds therefore never drops that helper's count to zero in between. Passing null
        // just releases the current helper.
        if (helper != nullptr) helper->AddRef();
        PPORTCLSETWHELPER old = etwHelper_;
        etwHelper_ = helper;
        if (old != nullptr) old->Release();
    }
    NTSTATUS InstallEndpoint(PIRP irp, EndpointDescriptor* endpoint, PUNKNOWN* topologyPort,
                             PUNKNOWN* wavePort) override;
    void SignalFormatChange() override;
    void ReleaseSubdevices() override;

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE newState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE newState) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

  private:
    SubdeviceRecord* FindRecord(PCWSTR name);
    NTSTATUS InstallSubdevice(PIRP irp, PCWSTR name, REFCLSID portClass, REFCLSID miniportClass,
                              MiniportFactory* factory, EndpointDescriptor* endpoint, REFIID portInterface,
                              PUNKNOWN* outPort, PUNKNOWN* outMiniport);
    NTSTATUS AddRecord(PCWSTR name, PUNKNOWN port, PUNKNOWN miniport);
    void RemoveRecord(PUNKNOWN port);
    NTSTATUS UnregisterSubdevice(PUNKNOWN port);
    NTSTATUS LinkFilters(PUNKNOWN topology, PUNKNOWN wave, const EndpointLink* links, ULONG count);
    void UnlinkFilters(PUNKNOWN topology, PUNKNOWN wave, const EndpointLink* links, ULONG count);
    static void FreeRecord(SubdeviceRecord* record);
    PADAPTERPOWERMANAGEMENT ReferenceMiniportPower(ULONG index);

    // Starts at 1 in the constructor, and Release deletes the object when it reaches 0.
    volatile LONG refs_;
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    WDFDEVICE wdfDevice_ = nullptr;
    // Only ever holds D0 through D3; see PowerChangeState.
    DEVICE_POWER_STATE powerState_;
    PPORTCLSETWHELPER etwHelper_ = nullptr;
    // Protected by recordsLock_. Entries are SubdeviceRecord objects linked through their links
    // field.
    LIST_ENTRY records_;
    KSPIN_LOCK recordsLock_;
};

}  // namespace

extern WDFDRIVER g_wdfDriver;

// Must run before any endpoint is installed. InstallSubdevice uses device_ and pdo_, and the
// destructor uses wdfDevice_.
NTSTATUS AudioAdapter::Initialize(PDEVICE_OBJECT deviceObject)
{
    PASSIVE_CODE();
    device_ = deviceObject;
    NTSTATUS status = PcGetPhysicalDeviceObject(deviceObject, &pdo_);
    if (!NT_SUCCESS(status)) return status;
    status = WdfDeviceMiniportCreate(g_wdfDriver, WDF_NO_OBJECT_ATTRIBUTES, deviceObject, nullptr, nullptr,
                                     &wdfDevice_);
    if (!NT_SUCCESS(status)) {
        // Cleared so the destructor does not delete a handle that was never created.
        wdfDevice_ = nullptr;
        return status;
    }
    powerState_ = PowerDeviceD0;
    return STATUS_SUCCESS;
}

// Walks the list without taking recordsLock_. It is only reached from InstallEndpoint, during
// start, where PnP keeps stop and removal away.
SubdeviceRecord* AudioAdapter::FindRecord(PCWSTR name)
{
    for (PLIST_ENTRY entry = records_.Flink; entry != &records_; entry = entry->Flink) {
        auto* record = CONTAINING_RECORD(entry, SubdeviceRecord, links);
        if (EqualNames(record->name, name)) return record;
    }
    return nullptr;
}

// Creates a port and a miniport, binds them, and registers the pair under name. On success the
// caller owns one reference on each output. On any failure the outputs are null, and the local
// references taken here are always released at the end.
NTSTATUS AudioAdapter::InstallSubdevice(PIRP irp, PCWSTR name, REFCLSID portClass, REFCLSID miniportClass,
                                        MiniportFactory* factory, EndpointDescriptor* endpoint,
                                        REFIID portInterface, PUNKNOWN* outPort, PUNKNOWN* outMiniport)
{
    PASSIVE_CODE();
    *outPort = nullptr;
    *outMiniport = nullptr;
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, name);
    UNICODE_STRING link = {};
    // The result only matters for freeing the symbolic link string; a failure here does not stop
    // the install.
    if (NT_SUCCESS(IoRegisterDeviceInterface(pdo_, &KSCATEGORY_AUDIO, &reference, &link))) {
        RtlFreeUnicodeString(&link);
    }
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (!NT_SUCCESS(status)) return status;
    PUNKNOWN miniport = nullptr;
    // A supplied factory builds the miniport with this adapter and the endpoint descriptor.
    // Without a factory, PortCls builds its own miniport for miniportClass.
    if (factory != nullptr) {
        status = factory(&miniport, miniportClass, nullptr, NonPagedPoolNx, static_cast<IAdapterPrivate*>(this),
                         nullptr, endpoint);
    } else {
        status = PcNewMiniport(reinterpret_cast<PMINIPORT*>(&miniport), miniportClass);
    }
    if (NT_SUCCESS(status)) {
        status = port->Init(device_, irp, miniport, static_cast<IAdapterPrivate*>(this), nullptr);
    }
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device_, const_cast<PWSTR>(name), port);
    if (NT_SUCCESS(status)) {
        PVOID typed = nullptr;
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(outPort));
        if (NT_SUCCESS(status) && NT_SUCCESS(port->QueryInterface(portInterface, &typed))) {
            static_cast<IUnknown*>(typed)->Release();  // proves the port is of the asked kind
        }
        if (NT_SUCCESS(status)) status = miniport->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(outMiniport));
        // If either query failed, any port reference already handed out is taken back, so the
        // caller never gets half a pair.
        if (!NT_SUCCESS(status)) {
            ReleaseInterface(*outPort);
            *outPort = nullptr;
        }
    }
    ReleaseInterface(miniport);
    port->Release();
    return status;
}

// The record takes its own references, so the caller still holds and must release the ones it
// passed in. An allocation failure returns before any reference is added.
NTSTATUS AudioAdapter::AddRecord(PCWSTR name, PUNKNOWN port, PUNKNOWN miniport)
{
    auto* record = static_cast<SubdeviceRecord*>(AllocateZeroed(sizeof(SubdeviceRecord), kRecordTag));
    if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlStringCchCopyW(record->name, 260, name);
    record->port = port;
    port->AddRef();
    record->miniport = miniport;
    miniport->AddRef();
    // Miniports without power handling are simply left out of ReferenceMiniportPower's count.
    if (!NT_SUCCESS(miniport->QueryInterface(IID_IAdapterPowerManagement,
                                             reinterpret_cast<PVOID*>(&record->miniportPower)))) {
        record->miniportPower = nullptr;
    }
    if (!NT_SUCCESS(port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&record->portEvents)))) {
        record->portEvents = nullptr;
    }
    KIRQL irql;
    KeAcquireSpinLock(&recordsLock_, &irql);
    InsertTailList(&records_, &record->links);
    KeReleaseSpinLock(&recordsLock_, irql);
    return STATUS_SUCCESS;
}

// Interfaces obtained by query are released before the miniport and port they came from. The
// record is zeroed before it is freed.
void AudioAdapter::FreeRecord(SubdeviceRecord* record)
{
    ReleaseInterface(record->portEvents);
    ReleaseInterface(record->miniportPower);
    ReleaseInterface(record->miniport);
    ReleaseInterface(record->port);
    RtlZeroMemory(record, sizeof *record);
    ExFreePoolWithTag(record, kRecordTag);
}

// Removes and frees only the first record whose port matches. When no record matches, for example
// because AddRecord failed, nothing happens.
void AudioAdapter::RemoveRecord(PUNKNOWN port)
{
    SubdeviceRecord* found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&recordsLock_, &irql);
    for (PLIST_ENTRY entry = records_.Flink; entry != &records_; entry = entry->Flink) {
        auto* record = CONTAINING_RECORD(entry, SubdeviceRecord, links);
        if (record->port == port) {
            RemoveEntryList(entry);
            found = record;
            break;
        }
    }
    KeReleaseSpinLock(&recordsLock_, irql);
    if (found != nullptr) FreeRecord(found);
}

NTSTATUS AudioAdapter::UnregisterSubdevice(PUNKNOWN port)
{
    PUNREGISTERSUBDEVICE unregister = nullptr;
    NTSTATUS status = port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister));
    if (!NT_SUCCESS(status)) return status;
    status = unregister->UnregisterSubdevice(device_, port);
    unregister->Release();
    return status;
}

// A direction of 0 connects a topology pin to a wave pin; any other value connects them the other
// way. If link i fails, links 0 through i-1 are undone. For example, with a count of 3 and link 2
// failing, links 0 and 1 are unregistered.
NTSTATUS AudioAdapter::LinkFilters(PUNKNOWN topology, PUNKNOWN wave, const EndpointLink* links, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        const EndpointLink& link = links[i];
        const NTSTATUS status =
            link.direction == 0
                ? PcRegisterPhysicalConnection(device_, topology, link.topologyPin, wave, link.wavePin)
                : PcRegisterPhysicalConnection(device_, wave, link.wavePin, topology, link.topologyPin);
        if (!NT_SUCCESS(status)) {
            UnlinkFilters(topology, wave, links, i);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void AudioAdapter::UnlinkFilters(PUNKNOWN topology, PUNKNOWN wave, const EndpointLink* links, ULONG count)
{
    // The unregister interface comes from the topology port. When it is not available, nothing is
    // undone.
    PUNREGISTERPHYSICALCONNECTION unregister = nullptr;
    if (!NT_SUCCESS(topology->QueryInterface(IID_IUnregisterPhysicalConnection,
                                             reinterpret_cast<PVOID*>(&unregister)))) {
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        const EndpointLink& link = links[i];
        if (link.direction == 0) {
            unregister->UnregisterPhysicalConnection(device_, topology, link.topologyPin, wave, link.wavePin);
        } else {
            unregister->UnregisterPhysicalConnection(device_, wave, link.wavePin, topology, link.topologyPin);
        }
    }
    unregister->Release();
}

// A filter already recorded under the same name is reused with an extra reference, so two
// endpoints can share a topology or wave filter. On failure, only the subdevices created in this
// call are unregistered and dropped from the list. On success, the caller owns one reference on
// each output port.
NTSTATUS AudioAdapter::InstallEndpoint(PIRP irp, EndpointDescriptor* endpoint, PUNKNOWN* topologyPort,
                                       PUNKNOWN* wavePort)
{
    PASSIVE_CODE();
    *topologyPort = nullptr;
    *wavePort = nullptr;
    PUNKNOWN topology = nullptr, wave = nullptr, miniport = nullptr;
    bool createdTopology = false, createdWave = false;
    NTSTATUS status = STATUS_SUCCESS;

    SubdeviceRecord* record = FindRecord(endpoint->topologyName);
    if (record != nullptr) {
        topology = record->port;
        topology->AddRef();
    } else {
        status = InstallSubdevice(irp, endpoint->topologyName, CLSID_PortTopology, CLSID_PortTopology,
                                  endpoint->topologyFactory, endpoint, IID_IPortTopology, &topology, &miniport);
        if (NT_SUCCESS(status)) {
            createdTopology = true;
            status = AddRecord(endpoint->topologyName, topology, miniport);
            // The record now holds its own miniport reference, so the one from InstallSubdevice is
            // no longer needed.
            ReleaseInterface(miniport);
            miniport = nullptr;
        }
    }
    if (NT_SUCCESS(status)) {
        // Only reached once the topology side has succeeded, so a failure there never creates a
        // wave subdevice.
        record = FindRecord(endpoint->waveName);
        if (record != nullptr) {
            wave = record->port;
            wave->AddRef();
        } else {
            status = InstallSubdevice(irp, endpoint->waveName, CLSID_PortWaveRT, CLSID_PortWaveRT,
                                      endpoint->waveFactory, endpoint, IID_IPortWaveRT, &wave, &miniport);
            if (NT_SUCCESS(status)) {
                createdWave = true;
                status = AddRecord(endpoint->waveName, wave, miniport);
                ReleaseInterface(miniport);
                miniport = nullptr;
            }
        }
    }
    if (NT_SUCCESS(status) && topology != nullptr && wave != nullptr) {
        status = LinkFilters(topology, wave, endpoint->links, endpoint->linkCount);
    }
    if (!NT_SUCCESS(status)) {
        if (createdTopology && topology != nullptr) {
            UnregisterSubdevice(topology);
            RemoveRecord(topology);
        }
        if (createdWave && wave != nullptr) {
            UnregisterSubdevice(wave);
            RemoveRecord(wave);
        }
        ReleaseInterface(topology);
        ReleaseInterface(wave);
        return status;
    }
    *topologyPort = topology;
    *wavePort = wave;
    return STATUS_SUCCESS;
}

// Raises a pin format-change event for pins 0 and 1 on every recorded port that exposes port
// events; ports without that interface are skipped.
void AudioAdapter::SignalFormatChange()
{
    GUID set = KSEVENTSETID_PinCapsChange;
    KIRQL irql;
    KeAcquireSpinLock(&recordsLock_, &irql);
    for (PLIST_ENTRY entry = records_.Flink; entry != &records_; entry = entry->Flink) {
        auto* record = CONTAINING_RECORD(entry, SubdeviceRecord, links);
        if (record->portEvents == nullptr) continue;
        record->portEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, ULONG(-1));
        record->portEvents->GenerateEventList(&set, KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 1, FALSE, ULONG(-1));
    }
    KeReleaseSpinLock(&recordsLock_, irql);
}

// Safe to call more than once, as the destructor does after a stop: once the list is empty, both
// loops do nothing.
void AudioAdapter::ReleaseSubdevices()
{
    LIST_ENTRY detached;
    InitializeListHead(&detached);
    KIRQL irql;
    KeAcquireSpinLock(&recordsLock_, &irql);
    while (!IsListEmpty(&records_)) InsertTailList(&detached, RemoveHeadList(&records_));
    KeReleaseSpinLock(&recordsLock_, irql);
    while (!IsListEmpty(&detached)) {
        PLIST_ENTRY entry = RemoveHeadList(&detached);
        FreeRecord(CONTAINING_RECORD(entry, SubdeviceRecord, links));
    }
}

// The records' list changes under its spin lock (a stop detaches it), and a
// miniport's power callback runs at PASSIVE_LEVEL: each callback is taken
// with a reference under the lock and called after it, one record at a time.
PADAPTERPOWERMANAGEMENT AudioAdapter::ReferenceMiniportPower(ULONG index)
{
    // The index counts only records that have a power interface, because seen is incremented only
    // after the null check passes. For example, with records A (none), B and C, index 0 gives B,
    // index 1 gives C, and index 2 gives null. The caller must release what is returned.
    PADAPTERPOWERMANAGEMENT found = nullptr;
    ULONG seen = 0;
    KIRQL irql;
    KeAcquireSpinLock(&recordsLock_, &irql);
    for (PLIST_ENTRY entry = records_.Flink; entry != &records_; entry = entry->Flink) {
        auto* record = CONTAINING_RECORD(entry, SubdeviceRecord, links);
        if (record->miniportPower == nullptr || seen++ != index) continue;
        found = record->miniportPower;
        found->AddRef();
        break;
    }
    KeReleaseSpinLock(&recordsLock_, irql);
    return found;
}

// Each miniport is told first, and then the adapter's own state is updated. The walk ends at the
// first index with no power interface left.
void AudioAdapter::PowerChangeState(POWER_STATE newState)
{
    PASSIVE_CODE();
    for (ULONG index = 0;; ++index) {
        PADAPTERPOWERMANAGEMENT power = ReferenceMiniportPower(index);
        if (power == nullptr) break;
        power->PowerChangeState(newState);
        power->Release();
    }
    const DEVICE_POWER_STATE state = newState.DeviceState;
    // Values outside D0..D3 are passed on to the miniports but are not stored.
    if (state != powerState_ && state >= PowerDeviceD0 && state <= PowerDeviceD3) powerState_ = state;
}

// Stops at the first miniport that refuses and returns that status. With no miniport power
// interfaces it returns success.
NTSTATUS AudioAdapter::QueryPowerChangeState(POWER_STATE newState)
{
    PASSIVE_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG index = 0; NT_SUCCESS(status); ++index) {
        PADAPTERPOWERMANAGEMENT power = ReferenceMiniportPower(index);
        if (power == nullptr) break;
        status = power->QueryPowerChangeState(newState);
        power->Release();
    }
    return status;
}

// On success, *unknown carries the object's first reference. On failure it is left untouched.
NTSTATUS CreateAudioAdapter(PUNKNOWN* unknown)
{
    AudioAdapter* adapter = NewObject<AudioAdapter>(kAdapterTag);
    if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *unknown = static_cast<IAdapterPrivate*>(adapter);
    return STATUS_SUCCESS;
}

}  // namespace nodral::wdm
