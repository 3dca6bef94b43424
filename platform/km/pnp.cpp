// The PnP manager: loads drivers for the devices buses report, starts them,
// enumerates their children and runs Windows' removal and stop sequences;
// device interfaces; driver installation and unloading.
#include <algorithm>
#include <cstring>

#include <map>

#include "platform/km/internal.h"

namespace km {

// One node per reported PDO, linked into a tree through parent and children. Impl::nodes owns
// every node, and a node stays in it after it reaches Removed, so raw DeviceNode pointers handed
// out remain valid until the manager ends.
struct DeviceNode {
    // Holds one reference on the PDO, taken by ReportDevice or kept from a bus relation list.
    // Forget releases it once.
    PDEVICE_OBJECT pdo = nullptr;
    DeviceNode* parent = nullptr;
    std::vector<DeviceNode*> children;
    NodeState state = NodeState::Reported;
    std::string instanceId;
    std::vector<std::u16string> hardwareIds;
    PDRIVER_OBJECT driver = nullptr;  // function driver while loaded on the node
    // Preset and then filled by IRP_MN_QUERY_CAPABILITIES after each successful first start.
    DEVICE_CAPABILITIES capabilities{};
    // Counted up and down under Impl::mutex by NoteHandleOpened and NoteHandleClosed. A positive
    // count vetoes a query-remove and defers a surprise removal's IRP_MN_REMOVE_DEVICE.
    int openHandles = 0;
    bool removeWhenClosed = false;  // surprise-removed with handles still open
    NTSTATUS startStatus = STATUS_SUCCESS;  // of the last start
};

struct PnpManager::Impl {
    explicit Impl(Kernel& owner) : kernel(owner) {}
    Kernel& kernel;
    // Recursive, so a thread already holding it may take it again through a nested call into the
    // manager.
    std::recursive_mutex mutex;  // held through every PnP operation, as the PnP engine's lock
    std::vector<std::unique_ptr<DeviceNode>> nodes;
    // Instance IDs by PDO, for drivers that look up their keys while a PnP
    // operation holds `mutex` (a request thread opening its registry key).
    std::mutex instanceIdMutex;
    // Written by QueryIds and read by InstanceIdOf. Both go through instanceIdMutex alone, so the
    // lookup works while another thread holds `mutex`.
    std::map<PDEVICE_OBJECT, std::string> instanceIds;
    // Supplies the instance suffix when a bus gives none. The first such node gets "1", the next
    // "2", and so on.
    int unnamedInstances = 0;

    Kernel::Impl& K() { return kernel.impl(); }
    // Prefers a live node for the PDO. A PDO reported again after removal has an older Removed
    // node and a newer one. If only Removed nodes match, the first of those is returned, so
    // callers still learn its state.
    DeviceNode* NodeOf(PDEVICE_OBJECT pdo)
    {
        for (auto& node : nodes) {
            if (node->pdo == pdo && node->state != NodeState::Removed) return node.get();
        }
        for (auto& node : nodes) {
            if (node->pdo == pdo) return node.get();
        }
        return nullptr;
    }
    void Start(DeviceNode* node);
    bool LoadAndStart(DeviceNode* node);
    void QueryIds(DeviceNode* node);
    void Enumerate(DeviceNode* node);
    void SendRemove(DeviceNode* node);
    static bool ChildWaits(const DeviceNode* node);
    void FinishDeferredRemoval(DeviceNode* node);
    void RemoveSubtree(DeviceNode* node, NodeState finalState);
    void Forget(DeviceNode* node);
    std::vector<DeviceNode*> PostOrder(DeviceNode* node);
    NTSTATUS Send(DeviceNode* node, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& setup,
                  ULONG_PTR* information);
};

namespace {
// Upper-cases ASCII letters only; other characters pass through unchanged. Hardware IDs and
// symbolic links are compared through it.
std::u16string Upper(std::u16string text)
{
    for (auto& c : text) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    return text;
}

// Splits a MULTI_SZ buffer: NUL-terminated strings ended by an empty one. For "A\0BC\0\0" the
// pointer advances by size + 1 past each terminator and stops at the empty string, giving {"A",
// "BC"}. A null pointer gives an empty list.
std::vector<std::u16string> ParseMultiSz(const WCHAR* text)
{
    std::vector<std::u16string> strings;
    while (text && *text) {
        std::u16string one(text);
        strings.push_back(one);
        text += one.size() + 1;
    }
    return strings;
}

// Formats the GUID with braces and lower-case hex digits. The 38 characters plus the NUL fit the
// 40-byte buffer.
std::string GuidText(const GUID& guid)
{
    char text[40];
    snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
             guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
    return text;
}
}  // namespace

// Sends one PnP IRP to the top of the stack over the node's PDO and waits for it.
// IoGetAttachedDeviceReference returns the top device referenced, and the reference is dropped
// after the wait. The IRP's final Information is captured by the completion callback into a shared
// value rather than read from the IRP afterwards. That value is how QUERY_ID and
// QUERY_DEVICE_RELATIONS hand back their pool buffers.
NTSTATUS PnpManager::Impl::Send(DeviceNode* node, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& setup,
                                ULONG_PTR* information)
{
    SystemContextScope system;
    auto& k = K();
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    auto result = std::make_shared<ULONG_PTR>(0);
    PIRP irp = AllocateManagerIrp(k, top->StackSize, [result](PIRP done) { *result = done->IoStatus.Information; });
    // PnP IRPs start with STATUS_NOT_SUPPORTED. A stack where no driver handles the minor code
    // then completes with that status rather than success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (setup) setup(*next);
    NTSTATUS status = SendAndWait(k, top, irp);
    ObDereferenceObject(top);
    if (information) *information = *result;
    return status;
}

// The public entry point: it takes the PnP lock that the Impl helpers expect their callers to hold
// already.
NTSTATUS PnpManager::SendPnpIrp(DeviceNode* node, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& setup,
                                ULONG_PTR* information)
{
    std::lock_guard lock(impl_->mutex);
    return impl_->Send(node, minor, setup, information);
}

// Asks the bus for hardware, device and instance IDs, and builds the instance ID from them. For
// example, device ID "PCI\VEN_X" with instance "3&1" gives "PCI\VEN_X\3&1". A node reporting no
// IDs at all gets "ROOT\UNKNOWN\" plus the next counter value.
void PnpManager::Impl::QueryIds(DeviceNode* node)
{
    auto query = [&](BUS_QUERY_ID_TYPE type) -> std::vector<std::u16string> {
        ULONG_PTR information = 0;
        NTSTATUS status = Send(
            node, IRP_MN_QUERY_ID, [type](IO_STACK_LOCATION& s) { s.Parameters.QueryId.IdType = type; }, &information);
        // A failed query or a null buffer yields an empty list, which selects the fallbacks below.
        // A returned buffer is pool that the caller frees.
        if (!NT_SUCCESS(status) || information == 0) return {};
        auto* text = reinterpret_cast<WCHAR*>(information);
        std::vector<std::u16string> ids = ParseMultiSz(text);
        ExFreePool(text);
        return ids;
    };
    node->hardwareIds = query(BusQueryHardwareIDs);
    auto deviceId = query(BusQueryDeviceID);
    auto instance = query(BusQueryInstanceID);
    std::u16string id = !deviceId.empty()            ? deviceId[0]
                        : !node->hardwareIds.empty() ? node->hardwareIds[0]
                                                     : u"ROOT\\UNKNOWN";
    // The counter advances only for nodes without an instance ID, so suffixes stay unique among
    // those.
    std::u16string suffix = !instance.empty() ? instance[0] : WideString(std::to_string(++unnamedInstances));
    node->instanceId = NarrowString(id + u"\\" + suffix);
    {
        std::lock_guard idLock(instanceIdMutex);
        instanceIds[node->pdo] = node->instanceId;
    }
}

// Finds a driver for the node, loads it, and runs AddDevice and IRP_MN_START_DEVICE. After a good
// start it queries capabilities and enumerates children. Returns true only when the node ends
// Started. With no matching driver the node stays Reported; any later failure leaves it Failed.
bool PnpManager::Impl::LoadAndStart(DeviceNode* node)
{
    auto& k = K();
    DriverRecord* record = nullptr;
    // Hardware IDs are tried in the order the bus reported them, so the first ID that some
    // installed driver claims decides the driver.
    for (auto& id : node->hardwareIds) {
        record = k.FindDriverForHardwareId(id);
        if (record) break;
    }
    if (record == nullptr) {
        node->state = NodeState::Reported;  // no driver installed for it
        return false;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PDRIVER_OBJECT driver = k.LoadDriver(*record, &status);
    if (driver == nullptr) {
        node->state = NodeState::Failed;
        return false;
    }
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    if (addDevice == nullptr) {
        k.Fail(rule::kPnp, "driver " + record->service + " has no AddDevice routine");
        node->state = NodeState::Failed;
        return false;
    }
    {
        SystemContextScope system;
        CallAsDriver(driver, "AddDevice", [&] { status = addDevice(driver, node->pdo); });
    }
    if (!NT_SUCCESS(status)) {
        node->state = NodeState::Failed;
        // An AddDevice that failed may have left the driver with no devices; the unload happens
        // only in that case.
        k.UnloadDriverIfUnused(driver);
        return false;
    }
    node->driver = driver;
    // Walks every device attached above the PDO, the filters included, and reports each one still
    // marked as initializing.
    for (PDEVICE_OBJECT device = node->pdo->AttachedDevice; device; device = device->AttachedDevice) {
        if (device->Flags & DO_DEVICE_INITIALIZING) {
            k.Fail(rule::kPnp, "AddDevice returned with DO_DEVICE_INITIALIZING still set on its device");
        }
    }
    status = Send(node, IRP_MN_START_DEVICE, nullptr, nullptr);
    node->startStatus = status;
    if (!NT_SUCCESS(status)) {
        // A failed start is followed by removal of the stack.
        node->state = NodeState::Failed;
        // Also clears node->driver and unloads the driver if it no longer owns devices.
        SendRemove(node);
        return false;
    }
    node->state = NodeState::Started;
    // Reset before each query so nothing from an earlier start survives. Address and UINumber are
    // preset so a stack that leaves them untouched keeps these values. The query's own status is
    // ignored.
    node->capabilities = DEVICE_CAPABILITIES{};
    node->capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    node->capabilities.Version = 1;
    node->capabilities.Address = 0xFFFFFFFF;
    node->capabilities.UINumber = 0xFFFFFFFF;
    Send(
        node, IRP_MN_QUERY_CAPABILITIES,
        [node](IO_STACK_LOCATION& s) { s.Parameters.DeviceCapabilities.Capabilities = &node->capabilities; }, nullptr);
    // Enumeration runs with the lock still held, so a whole newly found subtree is started before
    // this call returns.
    Enumerate(node);
    return true;
}

// QueryIds must come first: LoadAndStart picks the driver from node->hardwareIds.
void PnpManager::Impl::Start(DeviceNode* node)
{
    QueryIds(node);
    LoadAndStart(node);
}

// Reconciles the node's children with the bus's current relation list. Each PDO in that list
// carries a reference from the bus. Missing children are surprise-removed, and new PDOs get nodes
// and are started. Nodes that are not Started are never asked.
void PnpManager::Impl::Enumerate(DeviceNode* node)
{
    if (node->state != NodeState::Started) return;
    ULONG_PTR information = 0;
    NTSTATUS status = Send(
        node, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](IO_STACK_LOCATION& s) { s.Parameters.QueryDeviceRelations.Type = BusRelations; }, &information);
    if (!NT_SUCCESS(status)) return;
    std::vector<PDEVICE_OBJECT> reported;
    if (information != 0) {
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
        reported.assign(relations->Objects, relations->Objects + relations->Count);
        ExFreePool(relations);
    }
    // Children no longer reported are gone.
    for (DeviceNode* child : std::vector<DeviceNode*>(node->children)) {
        if (std::find(reported.begin(), reported.end(), child->pdo) == reported.end() &&
            child->state != NodeState::Removed) {
            RemoveSubtree(child, NodeState::SurpriseRemoved);
        }
    }
    std::vector<DeviceNode*> added;
    for (PDEVICE_OBJECT pdo : reported) {
        // A child in SurpriseRemoved does not count as known, so a PDO reported again while its
        // old node waits for handles to close gets a fresh node.
        auto known = std::find_if(node->children.begin(), node->children.end(), [pdo](DeviceNode* child) {
            return child->pdo == pdo && child->state != NodeState::Removed &&
                   child->state != NodeState::SurpriseRemoved;
        });
        if (known != node->children.end()) {
            ObDereferenceObject(pdo);  // the relation list's reference; the node holds one already
            continue;
        }
        auto child = std::make_unique<DeviceNode>();
        child->pdo = pdo;  // keeps the relation list's reference
        child->parent = node;
        node->children.push_back(child.get());
        added.push_back(child.get());
        nodes.push_back(std::move(child));
    }
    // New children start only after the list is settled. Each one recursively enumerates its own
    // children.
    for (DeviceNode* child : added) Start(child);
}

// Children come before their parent, and Removed children are skipped together with their
// subtrees. The starting node is always included. For A with children B (which has C) and D, the
// order is C, B, D, A.
std::vector<DeviceNode*> PnpManager::Impl::PostOrder(DeviceNode* node)
{
    std::vector<DeviceNode*> order;
    for (DeviceNode* child : node->children) {
        if (child->state == NodeState::Removed) continue;
        auto sub = PostOrder(child);
        order.insert(order.end(), sub.begin(), sub.end());
    }
    order.push_back(node);
    return order;
}

// Sends IRP_MN_REMOVE_DEVICE and disables the node's interfaces, which publishes Removal events.
// It then checks that the function driver has detached from the PDO. Clearing node->driver first
// keeps RemoveSubtree from sending a second removal to this node.
void PnpManager::Impl::SendRemove(DeviceNode* node)
{
    auto& k = K();
    Send(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
    k.DisableInterfacesOf(node->instanceId);
    PDRIVER_OBJECT driver = node->driver;
    node->driver = nullptr;
    // The function driver detaches and deletes its device during removal.
    bool stillAttached;
    {
        std::lock_guard lock(k.objectMutex);
        auto record = k.devices.find(node->pdo);
        // Nothing counts as attached once the PDO record is marked deleted.
        stillAttached = record != k.devices.end() && !record->second.deleted && node->pdo->AttachedDevice != nullptr;
    }
    if (stillAttached) {
        k.Fail(rule::kPnp,
               "a device is still attached above the PDO of " + node->instanceId + " after IRP_MN_REMOVE_DEVICE");
    }
    // UnloadDriverIfUnused unloads only when the driver object has no devices left.
    if (driver) k.UnloadDriverIfUnused(driver);
}

// Marks the subtree Removed, children first, dropping each PDO reference. A node already Removed
// is skipped, so calling this twice never releases a reference twice.
void PnpManager::Impl::Forget(DeviceNode* node)
{
    for (DeviceNode* child : node->children) {
        if (child->state != NodeState::Removed) Forget(child);
    }
    if (node->state != NodeState::Removed) {
        node->state = NodeState::Removed;
        ObDereferenceObject(node->pdo);
    }
}

// Removes a node and its children, children first. SurpriseRemoved sends
// IRP_MN_SURPRISE_REMOVAL first and holds back IRP_MN_REMOVE_DEVICE of a
// stack with open handles until the last one closes. Disabled keeps the node
// known so that it can be enabled again.
void PnpManager::Impl::RemoveSubtree(DeviceNode* node, NodeState finalState)
{
    // Every later phase walks this same children-first order.
    auto order = PostOrder(node);
    bool surprise = finalState == NodeState::SurpriseRemoved;
    if (surprise) {
        // Every Started or Stopped node gets IRP_MN_SURPRISE_REMOVAL before any node of the
        // subtree gets IRP_MN_REMOVE_DEVICE.
        for (DeviceNode* each : order) {
            if (each->state == NodeState::Started || each->state == NodeState::Stopped) {
                Send(each, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr);
                each->state = NodeState::SurpriseRemoved;
            }
        }
    }
    // Nodes with no driver get no removal IRP: they either never loaded one or were already
    // removed.
    for (DeviceNode* each : order) {
        if (each->driver == nullptr) continue;
        // A parent is removed only after its children, so it waits for theirs.
        if (surprise && (each->openHandles > 0 || ChildWaits(each))) {
            each->removeWhenClosed = true;
            continue;
        }
        SendRemove(each);
    }
    // Deferred nodes are skipped here. FinishDeferredRemoval forgets them later. Their ancestors
    // are deferred too, so no Forget of a parent reaches a waiting child.
    for (DeviceNode* each : order) {
        if (each->removeWhenClosed) continue;
        // Only the subtree's root becomes Disabled. Its children are forgotten, and Enable builds
        // new nodes for them.
        if (each == node && finalState == NodeState::Disabled) {
            node->state = NodeState::Disabled;
            continue;
        }
        Forget(each);
    }
}

PnpManager::PnpManager(Kernel& kernel) : impl_(std::make_unique<Impl>(kernel)) {}

// Handles only the roots. A root that is Started, Stopped or SurpriseRemoved goes through a plain
// removal, with its counters cleared first so the root is not held back. Any other live root is
// only forgotten.
PnpManager::~PnpManager()
{
    // Remaining started devices are removed as the machine shuts down.
    for (auto& node : impl_->nodes) {
        if (node->parent == nullptr && node->state != NodeState::Removed) {
            if (node->state == NodeState::Started || node->state == NodeState::Stopped ||
                node->state == NodeState::SurpriseRemoved) {
                node->openHandles = 0;
                node->removeWhenClosed = false;
                impl_->RemoveSubtree(node.get(), NodeState::Removed);
            } else {
                impl_->Forget(node.get());
            }
        }
    }
}

// Takes the node's own reference on the PDO and starts the device under the lock before returning.
// The node is returned even if no driver matched or the start failed; its state tells which.
DeviceNode* PnpManager::ReportDevice(PDEVICE_OBJECT pdo)
{
    std::lock_guard lock(impl_->mutex);
    ObReferenceObject(pdo);
    auto node = std::make_unique<DeviceNode>();
    node->pdo = pdo;
    DeviceNode* raw = node.get();
    impl_->nodes.push_back(std::move(node));
    impl_->Start(raw);
    return raw;
}

DeviceNode* PnpManager::FindNode(PDEVICE_OBJECT pdo) const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->NodeOf(pdo);
}

// Case-insensitive for ASCII letters. Returns the first node not Removed, in report order.
DeviceNode* PnpManager::FindNodeByHardwareId(const std::u16string& id) const
{
    std::lock_guard lock(impl_->mutex);
    for (auto& node : impl_->nodes) {
        if (node->state == NodeState::Removed) continue;
        for (auto& each : node->hardwareIds) {
            if (Upper(each) == Upper(id)) return node.get();
        }
    }
    return nullptr;
}

// State, StartStatus, InstanceId, Pdo and Children read the node without taking the PnP lock.
NodeState PnpManager::State(const DeviceNode* node) const
{
    return node->state;
}
NTSTATUS PnpManager::StartStatus(const DeviceNode* node) const
{
    return node->startStatus;
}
std::string PnpManager::InstanceId(const DeviceNode* node) const
{
    return node->instanceId;
}
PDEVICE_OBJECT PnpManager::Pdo(const DeviceNode* node) const
{
    return node->pdo;
}
// Leaves out Removed children. Children in every other state, including SurpriseRemoved, are
// returned.
std::vector<DeviceNode*> PnpManager::Children(const DeviceNode* node) const
{
    std::vector<DeviceNode*> live;
    for (DeviceNode* child : node->children) {
        if (child->state != NodeState::Removed) live.push_back(child);
    }
    return live;
}

// Asks every started node of the subtree, children first, whether it can go;
// a refusal cancels the query for those already asked. A handle still open on
// any of them vetoes the removal before a driver is asked, as Windows' PnP
// manager does for an outstanding open. Called with the lock held.
static bool QueryRemoveSubtree(PnpManager::Impl& impl, DeviceNode* node)
{
    const std::vector<DeviceNode*> subtree = impl.PostOrder(node);
    for (DeviceNode* each : subtree) {
        // Open handles veto the removal before any driver sees IRP_MN_QUERY_REMOVE_DEVICE, so no
        // cancel is needed on this path.
        if (each->openHandles > 0) return false;
    }
    std::vector<DeviceNode*> queried;
    for (DeviceNode* each : subtree) {
        if (each->state != NodeState::Started) continue;
        queried.push_back(each);
        // The node that refused is already in `queried`, so it too receives
        // IRP_MN_CANCEL_REMOVE_DEVICE, along with every node asked before it.
        if (!NT_SUCCESS(impl.Send(each, IRP_MN_QUERY_REMOVE_DEVICE, nullptr, nullptr))) {
            for (DeviceNode* undo : queried) impl.Send(undo, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr);
            return false;
        }
    }
    return true;
}

// Accepts only Started or Stopped nodes. On a veto it returns false and leaves every node as it
// was.
bool PnpManager::QueryAndRemove(DeviceNode* node)
{
    std::lock_guard lock(impl_->mutex);
    if (node->state != NodeState::Started && node->state != NodeState::Stopped) return false;
    if (!QueryRemoveSubtree(*impl_, node)) return false;
    impl_->RemoveSubtree(node, NodeState::Removed);
    return true;
}

bool PnpManager::Disable(DeviceNode* node)
{
    std::lock_guard lock(impl_->mutex);
    // Only a Started node can be disabled. After the removal the node stays known, in Disabled,
    // and Enable can start it again.
    if (node->state != NodeState::Started) return false;
    if (!QueryRemoveSubtree(*impl_, node)) return false;
    impl_->RemoveSubtree(node, NodeState::Disabled);
    return true;
}

bool PnpManager::Enable(DeviceNode* node)
{
    std::lock_guard lock(impl_->mutex);
    if (node->state != NodeState::Disabled) return false;
    // The old children were forgotten during the disable. LoadAndStart enumerates again and makes
    // new nodes for them. The IDs are not queried again, so the instance ID is kept.
    node->children.clear();
    return impl_->LoadAndStart(node);
}

// Runs the stop and restart sequence. A refused IRP_MN_QUERY_STOP_DEVICE is cancelled and the node
// is left Started. A failed restart marks the node Failed and then removes its subtree.
bool PnpManager::Rebalance(DeviceNode* node)
{
    std::lock_guard lock(impl_->mutex);
    if (node->state != NodeState::Started) return false;
    if (!NT_SUCCESS(impl_->Send(node, IRP_MN_QUERY_STOP_DEVICE, nullptr, nullptr))) {
        impl_->Send(node, IRP_MN_CANCEL_STOP_DEVICE, nullptr, nullptr);
        return false;
    }
    impl_->Send(node, IRP_MN_STOP_DEVICE, nullptr, nullptr);
    // The node is Stopped only between IRP_MN_STOP_DEVICE and the new IRP_MN_START_DEVICE.
    node->state = NodeState::Stopped;
    node->startStatus = impl_->Send(node, IRP_MN_START_DEVICE, nullptr, nullptr);
    if (!NT_SUCCESS(node->startStatus)) {
        node->state = NodeState::Failed;
        impl_->RemoveSubtree(node, NodeState::Removed);
        return false;
    }
    node->state = NodeState::Started;
    return true;
}

// Started and Stopped nodes go through the surprise sequence. A node in any other live state has
// no driver stack to notify and is only forgotten.
void PnpManager::SurpriseRemove(DeviceNode* node)
{
    std::lock_guard lock(impl_->mutex);
    if (node->state == NodeState::Removed) return;
    if (node->state == NodeState::Started || node->state == NodeState::Stopped) {
        impl_->RemoveSubtree(node, NodeState::SurpriseRemoved);
    } else {
        impl_->Forget(node);
    }
}

void PnpManager::Reenumerate(DeviceNode* node)
{
    std::lock_guard lock(impl_->mutex);
    impl_->Enumerate(node);
}

// Called when a handle on a node's stack closes. The removal a surprise
// removal left waiting for the last close goes from the PnP manager's own
// thread, as on Windows: the closing thread may hold locks of its process
// that the drivers' teardown waits behind (in virtual time, the very thread
// that moves the clock).
void NoteHandleClosed(Kernel::Impl& k, DeviceNode* node)
{
    auto& pnp = k.pnp->impl();
    {
        std::lock_guard lock(pnp.mutex);
        // The count drops under the lock. Only the close that brings a deferred node to zero goes
        // on to queue the removal.
        --node->openHandles;
        if (!node->removeWhenClosed || node->openHandles > 0) return;
    }
    // Nodes stay known until the manager ends, which waits for this work.
    k.QueueSystemWork([&k, node] {
        auto& manager = k.pnp->impl();
        std::lock_guard lock(manager.mutex);
        // The node is checked again under the lock, since a handle may have been opened between
        // the queueing and this work running.
        manager.FinishDeferredRemoval(node);
    });
}

// True when some live child still waits for its handles or its own children; its parent must wait
// as well.
bool PnpManager::Impl::ChildWaits(const DeviceNode* node)
{
    for (const DeviceNode* child : node->children) {
        if (child->state != NodeState::Removed && child->removeWhenClosed) return true;
    }
    return false;
}

// Sends a removal that waited for the last handle (or for a child's removal),
// then the parent's if it was waiting for this one.
void PnpManager::Impl::FinishDeferredRemoval(DeviceNode* node)
{
    // Returns if the node no longer waits, has gained a handle, or still has a child waiting.
    if (!node->removeWhenClosed || node->openHandles > 0 || ChildWaits(node)) return;
    node->removeWhenClosed = false;
    SendRemove(node);
    // Forget then marks the node Removed and releases its PDO reference.
    node->state = NodeState::Reported;
    Forget(node);
    // Walks upward: a parent waiting only on this child is removed next. If C's last close frees
    // C, its parent B is checked, then B's parent A.
    if (node->parent != nullptr) FinishDeferredRemoval(node->parent);
}

void NoteHandleOpened(Kernel::Impl& k, DeviceNode* node)
{
    auto& pnp = k.pnp->impl();
    std::lock_guard lock(pnp.mutex);  // handles open and close on several processes' threads
    ++node->openHandles;
}

// Exact, case-sensitive match on the instance ID. Returns the first node not Removed.
DeviceNode* NodeForInstance(Kernel::Impl& k, const std::string& instanceId)
{
    auto& pnp = k.pnp->impl();
    std::lock_guard lock(pnp.mutex);
    for (auto& node : pnp.nodes) {
        if (node->instanceId == instanceId && node->state != NodeState::Removed) return node.get();
    }
    return nullptr;
}

// Gathers the subtrees of Started roots in post-order, then drops every node that is not Started.
// A started root's children may be Failed or Reported. With childrenFirst false the list is
// reversed, so parents come before children.
std::vector<DeviceNode*> StartedNodes(Kernel::Impl& k, bool childrenFirst)
{
    auto& pnp = k.pnp->impl();
    std::lock_guard lock(pnp.mutex);
    std::vector<DeviceNode*> order;
    for (auto& node : pnp.nodes) {
        if (node->parent == nullptr && node->state == NodeState::Started) {
            auto sub = pnp.PostOrder(node.get());
            order.insert(order.end(), sub.begin(), sub.end());
        }
    }
    order.erase(
        std::remove_if(order.begin(), order.end(), [](DeviceNode* node) { return node->state != NodeState::Started; }),
        order.end());
    if (!childrenFirst) std::reverse(order.begin(), order.end());
    return order;
}

// ---- drivers ----------------------------------------------------------------------

DriverRecord* Kernel::Impl::FindDriver(PDRIVER_OBJECT driver)
{
    // Matches by object pointer. A record whose driver is unloaded has a null object and matches
    // only a null pointer.
    for (auto& record : drivers) {
        if (record->object == driver) return record.get();
    }
    return nullptr;
}

DriverRecord* Kernel::Impl::FindDriverForHardwareId(const std::u16string& id)
{
    // The first record in install order with a case-insensitive match wins.
    for (auto& record : drivers) {
        for (auto& each : record->hardwareIds) {
            if (Upper(each) == Upper(id)) return record.get();
        }
    }
    return nullptr;
}

// Loads the driver at most once: while record.object is set, the existing object is returned and
// DriverEntry is not called again. loadCount counts every DriverEntry call, failed ones included.
// A failed DriverEntry returns null with its status and frees the driver object.
PDRIVER_OBJECT Kernel::Impl::LoadDriver(DriverRecord& record, NTSTATUS* status)
{
    *status = STATUS_SUCCESS;
    if (record.object) return record.object;
    PDRIVER_OBJECT driver = NewDriverObject(record.service);
    std::u16string path = WideString("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + record.service);
    // UNICODE_STRING lengths are in bytes and exclude a terminator. For service "x" the path has
    // 53 characters, giving Length and MaximumLength 106. The path lives only until this function
    // returns.
    UNICODE_STRING registryPath{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                                path.data()};
    // Set and indexed before DriverEntry runs, so lookups made from inside DriverEntry find the
    // driver.
    record.object = driver;
    IndexDriverObject(driver, true);
    ++record.loadCount;
    {
        SystemContextScope system;
        CallAsDriver(driver, "DriverEntry", [&] { *status = record.entry(driver, &registryPath); });
    }
    if (!NT_SUCCESS(*status)) {
        if (self.PoolOwnedBy(driver).blocks > 0) {
            Fail(rule::kPoolLeak, "DriverEntry of " + record.service + " failed and left pool allocated");
        }
        record.object = nullptr;
        IndexDriverObject(driver, false);
        delete driver->DriverExtension;
        delete driver;
        return nullptr;
    }
    return driver;
}

// Does nothing for an unknown driver, a bus model, or a driver that still owns a device. Otherwise
// it calls DriverUnload, cancels and reports timers left set, and reports pool blocks and live
// IRPs the driver still owns. It clears their owner and deletes the object. The record stays, so a
// later LoadDriver can load the driver again.
void Kernel::Impl::UnloadDriverIfUnused(PDRIVER_OBJECT driver)
{
    DriverRecord* record = FindDriver(driver);
    if (record == nullptr || record->isBusModel || driver->DeviceObject != nullptr) return;
    if (driver->DriverUnload) {
        SystemContextScope system;
        CallAsDriver(driver, "DriverUnload", [&] { driver->DriverUnload(driver); });
    }
    // No timer of the driver's may fire into unloaded code.
    {
        std::lock_guard lock(timerMutex);
        for (auto it = timers.begin(); it != timers.end();) {
            if (it->second.driver != driver) {
                ++it;
                continue;
            }
            Fail(rule::kObject, record->service + " unloaded with a timer still set");
            clock->Cancel(it->second.clockId);
            it = timers.erase(it);
        }
    }
    // Everything the driver allocated must be back in the pool.
    std::map<ULONG, PoolUsage> leaked;
    {
        std::lock_guard lock(poolMutex);
        // Leaks are grouped by tag. Two blocks of 16 and 32 bytes with one tag make a single
        // report: 2 block(s), 48 bytes.
        for (auto& [block, info] : pool) {
            if (info.owner == driver) {
                ++leaked[info.tag].blocks;
                leaked[info.tag].bytes += info.bytes;
            }
        }
    }
    for (auto& [tag, usage] : leaked) {
        Fail(rule::kPoolLeak, record->service + " unloaded with " + std::to_string(usage.blocks) + " block(s), " +
                                  std::to_string(usage.bytes) + " bytes, of tag " + TagName(tag));
    }
    {
        std::lock_guard lock(poolMutex);
        for (auto& [block, info] : pool) {
            // The owner is cleared so surviving blocks no longer point at the driver object
            // deleted below.
            if (info.owner == driver) info.owner = nullptr;
        }
    }
    {
        std::lock_guard lock(objectMutex);
        for (auto& [irp, irpRecord] : irps) {
            if (irpRecord.owner == driver && irpRecord.state != IrpState::Freed) {
                Fail(rule::kIrpNeverCompleted, record->service + " unloaded with an IRP it allocated still alive");
            }
            if (irpRecord.owner == driver) irpRecord.owner = nullptr;
        }
    }
    record->object = nullptr;
    IndexDriverObject(driver, false);
    delete driver->DriverExtension;
    delete driver;
}

// Returns an empty string for a PDO the manager never queried. IoRegisterDeviceInterface treats an
// empty result as an unknown PDO.
std::string Kernel::Impl::InstanceIdOf(PDEVICE_OBJECT pdo)
{
    auto& pnp = this->pnp->impl();
    std::lock_guard lock(pnp.instanceIdMutex);
    auto found = pnp.instanceIds.find(pdo);
    return found != pnp.instanceIds.end() ? found->second : std::string();
}

// Only registers the driver. It loads when a reported device's hardware ID matches one of these.
// Names are not checked for duplicates, and lookups by service name find the first record.
void Kernel::InstallDriver(const std::string& service, PDRIVER_INITIALIZE entry,
                           std::vector<std::u16string> hardwareIds)
{
    auto record = std::make_unique<DriverRecord>();
    record->service = service;
    record->entry = entry;
    record->hardwareIds = std::move(hardwareIds);
    impl_->drivers.push_back(std::move(record));
}

// Loads a bus model driver at once with loadCount 1. isBusModel keeps UnloadDriverIfUnused from
// ever unloading it. The status DriverEntry returns is ignored.
PDRIVER_OBJECT Kernel::CreateDriverObject(const std::string& name, PDRIVER_INITIALIZE entry)
{
    auto record = std::make_unique<DriverRecord>();
    record->service = name;
    record->entry = entry;
    record->isBusModel = true;
    PDRIVER_OBJECT driver = impl_->NewDriverObject(name);
    record->object = driver;
    impl_->IndexDriverObject(driver, true);
    record->loadCount = 1;
    impl_->drivers.push_back(std::move(record));
    if (entry) {
        std::u16string path = WideString("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name);
        UNICODE_STRING registryPath{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                                    path.data()};
        SystemContextScope system;
        CallAsDriver(driver, "DriverEntry", [&] { entry(driver, &registryPath); });
    }
    return driver;
}

// Returns null when the first record with this service name has no loaded driver.
PDRIVER_OBJECT Kernel::LoadedDriver(const std::string& service) const
{
    for (auto& record : impl_->drivers) {
        if (record->service == service) return record->object;
    }
    return nullptr;
}

int Kernel::DriverLoadCount(const std::string& service) const
{
    for (auto& record : impl_->drivers) {
        if (record->service == service) return record->loadCount;
    }
    return 0;
}

// ---- device interfaces --------------------------------------------------------------

void Kernel::Impl::PublishInterface(InterfaceEvent event, const DeviceInterfaceInfo& info)
{
    // Listeners are copied under the lock and called after it is released, so they run without
    // interfaceMutex held. A listener removed meanwhile may still get this one event.
    std::vector<InterfaceListener> listeners;
    {
        std::lock_guard lock(interfaceMutex);
        for (auto& [id, listener] : interfaceListeners) listeners.push_back(listener);
    }
    for (auto& listener : listeners) listener(event, info);
}

// Only enabled interfaces of the instance are switched off, each with a Removal event. Their
// registrations stay in the list, disabled.
void Kernel::Impl::DisableInterfacesOf(const std::string& instanceId)
{
    std::vector<DeviceInterfaceInfo> disabled;
    {
        std::lock_guard lock(interfaceMutex);
        for (auto& info : interfaces) {
            if (info.instanceId == instanceId && info.enabled) {
                info.enabled = false;
                disabled.push_back(info);
            }
        }
    }
    for (auto& info : disabled) PublishInterface(InterfaceEvent::Removal, info);
}

std::vector<DeviceInterfaceInfo> Kernel::DeviceInterfaces(const GUID* classGuid, bool enabledOnly) const
{
    std::lock_guard lock(impl_->interfaceMutex);
    std::vector<DeviceInterfaceInfo> found;
    for (auto& info : impl_->interfaces) {
        // A null classGuid matches every class.
        if (classGuid && !IsEqualGUID(info.classGuid, *classGuid)) continue;
        if (enabledOnly && !info.enabled) continue;
        found.push_back(info);
    }
    return found;
}

int Kernel::AddInterfaceListener(InterfaceListener listener)
{
    std::lock_guard lock(impl_->interfaceMutex);
    // IDs only increase and are never reused, so removing a stale ID cannot hit a newer listener.
    int id = impl_->nextListener++;
    impl_->interfaceListeners[id] = std::move(listener);
    return id;
}

void Kernel::RemoveInterfaceListener(int id)
{
    std::lock_guard lock(impl_->interfaceMutex);
    impl_->interfaceListeners.erase(id);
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

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    auto& k = K();
    k.RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface", rule::kPagedCallAtRaisedIrql);
    std::string instance = k.InstanceIdOf(PhysicalDeviceObject);
    // A PDO the PnP manager never queried has no instance ID, so its registration is refused.
    if (instance.empty()) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string reference = km::FromUnicodeString(ReferenceString);
    std::string path = instance;
    std::replace(path.begin(), path.end(), '\\', '#');
    std::u16string link = km::WideString("\\??\\" + path + "#" + km::GuidText(*InterfaceClassGuid));
    if (!reference.empty()) link += u"\\" + reference;
    {
        std::lock_guard lock(k.interfaceMutex);
        bool known = std::any_of(k.interfaces.begin(), k.interfaces.end(),
                                 [&](const km::DeviceInterfaceInfo& info) { return info.symbolicLink == link; });
        if (!known)
            k.interfaces.push_back(km::DeviceInterfaceInfo{link, *InterfaceClassGuid, reference, instance, false});
    }
    // The buffer holds the terminator but Length does not. A 10-character link gives Length 20 and
    // MaximumLength 22. The caller owns the pool buffer.
    size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(k.AllocateSystemPool(bytes, 0x6E664950));  // 'PIfn'
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, link.c_str(), bytes);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    auto& k = K();
    k.RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState", rule::kPagedCallAtRaisedIrql);
    std::u16string link = km::FromUnicodeString(SymbolicLinkName);
    km::DeviceInterfaceInfo changed;
    {
        std::lock_guard lock(k.interfaceMutex);
        // The link is matched case-insensitively, unlike the exact comparison
        // IoRegisterDeviceInterface uses for duplicates.
        auto it = std::find_if(k.interfaces.begin(), k.interfaces.end(), [&](const km::DeviceInterfaceInfo& info) {
            return km::Upper(info.symbolicLink) == km::Upper(link);
        });
        if (it == k.interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        // A request that changes nothing publishes no event. It returns STATUS_OBJECT_NAME_EXISTS
        // when enabling an enabled interface and STATUS_OBJECT_NAME_NOT_FOUND when disabling a
        // disabled one.
        if (it->enabled == (Enable != FALSE)) return Enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
        it->enabled = Enable != FALSE;
        changed = *it;
    }
    // The event is published after the lock is released, with a copy of the entry taken under it.
    k.PublishInterface(Enable ? km::InterfaceEvent::Arrival : km::InterfaceEvent::Removal, changed);
    return STATUS_SUCCESS;
}

void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    // Only bus relations cause re-enumeration; other relation types are ignored.
    if (Type != BusRelations) return;
    auto& k = K();
    // The PnP manager re-enumerates later, on a system thread.
    k.QueueSystemWork([DeviceObject] {
        auto& kernel = Kernel::Current();
        if (!kernel.impl().pnp) return;  // the machine is shutting down
        // The device object is looked up as a PDO. Re-enumeration happens only if it belongs to a
        // known node, and Enumerate itself skips nodes that are not Started.
        if (km::DeviceNode* node = kernel.Pnp().FindNode(DeviceObject)) kernel.Pnp().Reenumerate(node);
    });
}

void IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject)
{
    // The call has no effect here; the PDO is not examined.
    UNREFERENCED_PARAMETER(PhysicalDeviceObject);
}
