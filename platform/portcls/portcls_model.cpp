// The port-class model: adapter devices, WaveRT and topology ports, port
// streams, port events, the DRM and ETW helpers, physical connections and
// adapter power management, and the KMDF miniport-mode calls.
//
// Lifetimes as PortCls has them: a registered subdevice holds its port; a port
// holds its miniport from Init until the subdevice is torn down (unregistered,
// or the device stopped or removed), which breaks the cycle of a miniport
// holding the port's IPortEvents. The verifier reports, when the adapter
// driver unloads, every port or port stream still referenced and every KMDF
// object not deleted.
#include <algorithm>
#include <cstring>
#include <map>
#include <shared_mutex>

#include "platform/km/internal.h"
#include "platform/portcls/internal.h"

namespace pcm {

namespace {

// Guards g_live. Track, Untrack, PortFromUnknown and LiveObjects all take it, so ports and port
// streams may be created and destroyed from any thread.
std::mutex g_liveMutex;
// Keyed by object address. The value is the description given to Track, and PortFromUnknown picks
// out ports by looking for "port" without "stream" in it.
std::map<const void*, std::string> g_live;  // ports and port streams

// Adding an address that is already present overwrites its description instead of adding a second
// entry.
void Track(const void* object, std::string what)
{
    std::lock_guard lock(g_liveMutex);
    g_live[object] = std::move(what);
}
// Erasing an address that is not tracked does nothing.
void Untrack(const void* object)
{
    std::lock_guard lock(g_liveMutex);
    g_live.erase(object);
}

// Every model failure goes through here, so each verifier report carries the "PortCls: " prefix in
// front of its detail.
void Fail(const std::string& rule, const std::string& detail)
{
    km::Kernel::Current().ReportVerifierFailure(rule, "PortCls: " + detail);
}

// PortCls calls its miniports at PASSIVE_LEVEL; the adapter calls PortCls there too.
void RequirePassive(const char* what)
{
    // The IRQL is read a second time only to build the message, and only after the check has
    // already failed.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Fail(km::rule::kIrql, std::string(what) + " called at IRQL " + std::to_string(KeGetCurrentIrql()));
    }
}

// Folds only the ASCII letters a to z, so u"Wave" and u"WAVE" match, but accented letters must
// match exactly. Strings of different lengths never match.
bool EqualNoCase(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Subtracting 32 turns a lowercase ASCII code unit into its uppercase form, for example
        // u'a' (97) into u'A' (65).
        auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

}  // namespace

// An enabled event as PortCls keeps it.
}  // namespace pcm

// The sink's fired counter is raised once for each matching GenerateEventList call. The Filter
// that creates an entry owns it and deletes it; the port's events_ holds it only by pointer.
struct KSEVENT_ENTRY {
    GUID set;
    ULONG id;
    ULONG pin;
    std::shared_ptr<pcm::EventSink> sink;
};

namespace pcm {

// DeviceExtension is read as holding a pointer to the DeviceContext, not the context itself. A
// null device object gives a null context, and each caller turns that into an error or an empty
// result.
DeviceContext* ContextOf(PDEVICE_OBJECT fdo)
{
    return fdo == nullptr ? nullptr : *static_cast<DeviceContext**>(fdo->DeviceExtension);
}

// ---- ports --------------------------------------------------------------------------

class Port final : public IPortWaveRT,
                   public IPortTopology,
                   public IPortEvents,
                   public IDrmPort2,
                   public IPortClsEtwHelper,
                   public IUnregisterSubdevice,
                   public IUnregisterPhysicalConnection {
  public:
    // The count starts at one for the reference NewPort hands back. Tracking begins here, so a
    // port never released still shows up in LiveObjects.
    explicit Port(bool wave) : wave_(wave) { Track(this, wave ? "WaveRT port" : "topology port"); }
    ~Port() { Untrack(this); }

    bool Wave() const { return wave_; }
    // The IWaveRT base serves as the one identity for both kinds of port, so pointers compare
    // equal whichever interface was queried.
    PUNKNOWN Identity() { return static_cast<IPortWaveRT*>(this); }

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override
    {
        *object = nullptr;
        // IUnknown and IPort both give the identity. The wave-only and topology-only interfaces
        // are refused on the other kind of port, and those refusals fall through to
        // STATUS_INVALID_PARAMETER.
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort)) {
            *object = Identity();
        } else if (wave_ && IsEqualGUID(iid, IID_IPortWaveRT)) {
            *object = static_cast<IPortWaveRT*>(this);
        } else if (!wave_ && IsEqualGUID(iid, IID_IPortTopology)) {
            *object = static_cast<IPortTopology*>(this);
        } else if (IsEqualGUID(iid, IID_IPortEvents)) {
            *object = static_cast<IPortEvents*>(this);
        } else if (wave_ && (IsEqualGUID(iid, IID_IDrmPort2) || IsEqualGUID(iid, IID_IDrmPort))) {
            *object = static_cast<IDrmPort2*>(this);
        } else if (wave_ && IsEqualGUID(iid, IID_IPortClsEtwHelper)) {
            *object = static_cast<IPortClsEtwHelper*>(this);
        } else if (IsEqualGUID(iid, IID_IUnregisterSubdevice)) {
            *object = static_cast<IUnregisterSubdevice*>(this);
        } else if (IsEqualGUID(iid, IID_IUnregisterPhysicalConnection)) {
            *object = static_cast<IUnregisterPhysicalConnection*>(this);
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        // Each successful query adds a reference that the caller must release.
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        // A negative count is reported rather than trusted. The return value is clamped so the
        // caller never sees a wrapped ULONG.
        const long left = --refs_;
        if (left < 0) Fail(km::rule::kObject, "port released more often than referenced");
        if (left == 0) delete this;
        return static_cast<ULONG>(left < 0 ? 0 : left);
    }

    // IPort
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override
    {
        RequirePassive("IPort::Init");
        // A second Init on a port that already holds a miniport is refused, which keeps the
        // reference taken by the first Init from leaking.
        if (miniport_ != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        device_ = DeviceObject;
        driver_ = DeviceObject->DriverObject;
        NTSTATUS status;
        if (wave_) {
            PMINIPORTWAVERT wave = nullptr;
            // The reference from this QueryInterface is the port's hold on the miniport. Teardown
            // releases it, and the failure paths below release it themselves.
            status = UnknownMiniport->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<PVOID*>(&wave));
            if (!NT_SUCCESS(status)) return STATUS_INVALID_PARAMETER;
            // The miniport gets the port's own interface during Init, which is the
            // miniport-to-port reference that Teardown breaks later.
            status = wave->Init(UnknownAdapter, ResourceList, static_cast<IPortWaveRT*>(this));
            if (!NT_SUCCESS(status)) {
                wave->Release();
                return status;
            }
            // Both atomics are set only after the miniport's Init succeeds, so a failed Init
            // leaves the port with no miniport and a later Init may be tried again.
            waveMiniport_ = wave;
            miniport_ = wave;
        } else {
            PMINIPORTTOPOLOGY topology = nullptr;
            status = UnknownMiniport->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID*>(&topology));
            if (!NT_SUCCESS(status)) return STATUS_INVALID_PARAMETER;
            status = topology->Init(UnknownAdapter, ResourceList, static_cast<IPortTopology*>(this));
            if (!NT_SUCCESS(status)) {
                topology->Release();
                return status;
            }
            miniport_ = topology;
        }
        PCFILTER_DESCRIPTOR* descriptor = nullptr;
        status = miniport_.load()->GetDescription(&descriptor);
        descriptor_ = descriptor;
        // A success status with a null descriptor is also refused. Teardown then releases the
        // miniport this Init just stored.
        if (!NT_SUCCESS(status) || descriptor == nullptr) {
            Teardown();
            // A null descriptor after success becomes STATUS_INVALID_PARAMETER; a failed status is
            // passed through unchanged.
            return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS GetDeviceProperty(ULONG, ULONG, PVOID, PULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS NewRegistryKey(PVOID*, PUNKNOWN, ULONG, ACCESS_MASK, PVOID, ULONG, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

    // IPortEvents
    void AddEventToEventList(PKSEVENT_ENTRY EventEntry) override
    {
        std::lock_guard lock(eventMutex_);
        // Called by a miniport's event handler during Filter::EnableEvent. Duplicates are not
        // checked, so adding the same entry twice makes it fire twice.
        events_.push_back(EventEntry);
    }
    void GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent, ULONG) override
    {
        // Only an IRQL above DISPATCH_LEVEL is reported here. The event list itself is still
        // walked.
        if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fail(km::rule::kIrql, "GenerateEventList above DISPATCH_LEVEL");
        std::lock_guard lock(eventMutex_);
        for (PKSEVENT_ENTRY entry : events_) {
            // A null Set matches events of every set. Otherwise the set and the id must both
            // match, and the pin must match too when PinEvent is set.
            if (Set != nullptr && !IsEqualGUID(*Set, entry->set)) continue;
            if (entry->id != EventId) continue;
            if (PinEvent && entry->pin != PinId) continue;
            if (NodeEvent) continue;  // no node events are enabled in the model
            entry->sink->fired++;
        }
    }
    void RemoveEvent(PKSEVENT_ENTRY entry)
    {
        std::lock_guard lock(eventMutex_);
        // Removes every copy of the entry. Removing an entry that is not in the list does nothing,
        // which lets EnableEvent call this after any handler failure.
        events_.erase(std::remove(events_.begin(), events_.end(), entry), events_.end());
    }

    // IDrmPort2
    NTSTATUS CreateContentMixed(PULONG ids, ULONG count, PULONG mixed) override
    {
        // The ids themselves are never read. Only their presence is checked when count is
        // non-zero.
        if (mixed == nullptr || (count != 0 && ids == nullptr)) return STATUS_INVALID_PARAMETER;
        std::lock_guard lock(eventMutex_);
        *mixed = ++nextContent_;
        contents_.push_back(*mixed);
        return STATUS_SUCCESS;
    }
    NTSTATUS DestroyContent(ULONG id) override
    {
        std::lock_guard lock(eventMutex_);
        auto it = std::find(contents_.begin(), contents_.end(), id);
        // An id destroyed twice, or never created, gets STATUS_INVALID_PARAMETER.
        if (it == contents_.end()) return STATUS_INVALID_PARAMETER;
        contents_.erase(it);
        return STATUS_SUCCESS;
    }
    NTSTATUS ForwardContentToFileObject(ULONG, PFILE_OBJECT) override { return STATUS_SUCCESS; }
    NTSTATUS ForwardContentToInterface(ULONG, PUNKNOWN, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS GetContentRights(ULONG, PDRMRIGHTS rights) override
    {
        if (rights == nullptr) return STATUS_INVALID_PARAMETER;
        *rights = DRMRIGHTS{};
        return STATUS_SUCCESS;
    }
    NTSTATUS AddContentHandlers(ULONG, PVOID*, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS ForwardContentToDeviceObject(ULONG, PVOID, PVOID) override { return STATUS_SUCCESS; }

    // IPortClsEtwHelper
    ULONGLONG MiniportIsTraceEnabled(ULONGLONG) override { return 1; }
    NTSTATUS MiniportWriteEtwEvent(ULONG type, ULONGLONG d1, ULONGLONG d2, ULONGLONG d3, ULONGLONG d4) override
    {
        std::lock_guard lock(eventMutex_);
        // At most 100000 events are kept. Calls past that still report success but store nothing.
        if (etw_.size() < 100000) etw_.push_back(EtwEvent{type, {d1, d2, d3, d4}});
        return STATUS_SUCCESS;
    }
    std::vector<EtwEvent> Etw()
    {
        std::lock_guard lock(eventMutex_);
        // Returns a copy, so the caller can read it while the miniport keeps writing.
        return etw_;
    }

    // IUnregisterSubdevice
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;
    // IUnregisterPhysicalConnection
    NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN from, ULONG fromPin, PUNKNOWN to,
                                          ULONG toPin) override;
    NTSTATUS UnregisterPhysicalConnectionToInterface(PDEVICE_OBJECT, PUNKNOWN, ULONG, PUNICODE_STRING, ULONG) override
    {
        return STATUS_NOT_FOUND;
    }
    NTSTATUS UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT, PUNICODE_STRING, ULONG, PUNKNOWN, ULONG) override
    {
        return STATUS_NOT_FOUND;
    }

    // The subdevice goes away: the miniport is let go (as driver code), once
    // no filter request or pin creation is using it.
    void Teardown()
    {
        IMiniport* miniport = nullptr;
        {
            // The exclusive lock waits until every holder of Use() has finished, so no property,
            // event, intersection or pin creation is still inside the miniport when it is cleared.
            std::unique_lock use(use_);
            // The exchange makes a second Teardown find null and skip the release. This is what
            // lets Init's failure path and ReleaseSubdevice both call it.
            miniport = miniport_.exchange(nullptr);
            waveMiniport_ = nullptr;
            descriptor_ = nullptr;
        }
        {
            std::lock_guard lock(eventMutex_);
            // Entries are only dropped from the list here. The filters that own them still delete
            // them.
            events_.clear();
        }
        // The release runs outside both locks, because the miniport's destructor may call back
        // into the port, for example to remove events.
        if (miniport != nullptr) km::CallAsDriver(driver_, "miniport release", [&] { miniport->Release(); });
    }

    // As KS serialises a filter's requests and pin creation with the
    // subdevice's teardown: whoever calls the miniport holds this while it
    // does, and reads the miniport (null once torn down) under it.
    std::shared_lock<std::shared_mutex> Use() { return std::shared_lock(use_); }
    IMiniport* Miniport() const { return miniport_; }
    PMINIPORTWAVERT WaveMiniport() const { return waveMiniport_; }
    PCFILTER_DESCRIPTOR* Descriptor() const { return descriptor_; }
    PDRIVER_OBJECT Driver() const { return driver_; }

  private:
    bool wave_;
    std::atomic<long> refs_{1};
    PDEVICE_OBJECT device_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    std::atomic<IMiniport*> miniport_{nullptr};
    std::atomic<PMINIPORTWAVERT> waveMiniport_{nullptr};
    std::atomic<PCFILTER_DESCRIPTOR*> descriptor_{nullptr};
    std::shared_mutex use_;
    std::mutex eventMutex_;
    std::vector<PKSEVENT_ENTRY> events_;
    ULONG nextContent_ = 0;
    std::vector<ULONG> contents_;
    std::vector<EtwEvent> etw_;
};

// The caller receives the initial reference. Registering the port as a subdevice hands that
// reference to the registration, which ReleaseSubdevice later drops.
PPORT NewPort(bool wave)
{
    return static_cast<IPortWaveRT*>(new Port(wave));
}

Port* PortFromUnknown(PUNKNOWN unknown)
{
    // Every interface a port hands out answers IUnknown with its identity.
    if (unknown == nullptr) return nullptr;
    PUNKNOWN identity = nullptr;
    // Any interface of a port answers IUnknown with the same identity, so a query through
    // IPortEvents or IDrmPort2 finds the same port.
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&identity)))) return nullptr;
    // The reference from the query is dropped at once. The identity is only compared by address,
    // and the caller's own reference keeps the object alive.
    identity->Release();
    std::lock_guard lock(g_liveMutex);
    for (auto& [object, what] : g_live) {
        // Port streams are skipped by their description, because only Port objects are safe to
        // cast and ask for Identity.
        if (what.find("port") != std::string::npos && what.find("stream") == std::string::npos &&
            static_cast<Port*>(const_cast<void*>(object))->Identity() == identity) {
            return static_cast<Port*>(const_cast<void*>(object));
        }
    }
    return nullptr;
}

// Drops a subdevice's registration (with the context's lock not held).
void ReleaseSubdevice(Subdevice subdevice)
{
    // Teardown runs before Release because the miniport holds the port through IPortEvents. Until
    // Teardown releases the miniport, the port's count cannot reach zero.
    subdevice.port->Teardown();
    subdevice.port->Release();
}

NTSTATUS Port::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    RequirePassive("UnregisterSubdevice");
    DeviceContext* context = ContextOf(DeviceObject);
    Port* port = PortFromUnknown(Unknown);
    if (context == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
    Subdevice found{};
    {
        std::lock_guard lock(context->mutex);
        auto it = std::find_if(context->subdevices.begin(), context->subdevices.end(),
                               [port](const Subdevice& s) { return s.port == port; });
        // An interface of a port that is not registered on this device gives STATUS_NOT_FOUND, and
        // nothing is changed.
        if (it == context->subdevices.end()) return STATUS_NOT_FOUND;
        found = *it;
        context->subdevices.erase(it);
        // Every physical connection that starts or ends at this port goes with it, so
        // PhysicalConnections never lists a port that is no longer registered.
        std::erase_if(context->connections,
                      [port](const Connection& c) { return c.from == port || c.to == port; });
    }
    // The device interface is disabled and the port released only after the context lock is
    // dropped, since both can run driver code.
    SetAudioInterface(context, found.name, false);
    ReleaseSubdevice(found);
    return STATUS_SUCCESS;
}

NTSTATUS Port::UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN from, ULONG fromPin, PUNKNOWN to,
                                            ULONG toPin)
{
    RequirePassive("UnregisterPhysicalConnection");
    DeviceContext* context = ContextOf(DeviceObject);
    Port* fromPort = PortFromUnknown(from);
    Port* toPort = PortFromUnknown(to);
    if (context == nullptr || fromPort == nullptr || toPort == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(context->mutex);
    // All four of port, pin, port and pin must match, so a connection registered in one direction
    // is not found by asking for the reverse one.
    auto it = std::find_if(context->connections.begin(), context->connections.end(), [&](const Connection& c) {
        return c.from == fromPort && c.fromPin == fromPin && c.to == toPort && c.toPin == toPin;
    });
    if (it == context->connections.end()) return STATUS_NOT_FOUND;
    context->connections.erase(it);
    return STATUS_SUCCESS;
}

// ---- port streams ----------------------------------------------------------------------

constexpr ULONG kBufferTag = 0x74526350;  // 'PcRt'

class PortStream final : public IPortWaveRTStream {
  public:
    // Each stream the model creates is tracked until its last Release, so streams the miniport
    // keeps after the pin closes are counted by LiveObjects.
    PortStream() { Track(this, "WaveRT port stream"); }
    ~PortStream() { Untrack(this); }
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override
    {
        *object = nullptr;
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IPortWaveRTStream)) {
            return STATUS_INVALID_PARAMETER;
        }
        *object = static_cast<IPortWaveRTStream*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        const long left = --refs_;
        if (left == 0) {
            // Pages still held by the stream when its last reference goes are reported. They are
            // not freed here, so they also stay in the driver's pool.
            if (!pages_.empty()) Fail(km::rule::kMemory, "port stream released with pages still allocated");
            delete this;
        }
        return static_cast<ULONG>(left < 0 ? 0 : left);
    }

    // The pages are charged to the calling driver, so pages never freed show
    // up as its pool at unload.
    PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS, SIZE_T TotalBytes) override
    {
        RequirePassive("AllocatePagesForMdl");
        // Zero bytes, or more than 1 GiB (1 << 30), gives a null MDL, which is how a failed
        // allocation is signalled.
        if (TotalBytes == 0 || TotalBytes > (SIZE_T{1} << 30)) return nullptr;
        // The pool block is rounded up to whole pages, for example 5000 bytes to 8192 with
        // 4096-byte pages, while the MDL below describes only the 5000 bytes asked for.
        const SIZE_T bytes = (TotalBytes + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
        void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kBufferTag);
        if (memory == nullptr) return nullptr;
        PMDL mdl = IoAllocateMdl(memory, static_cast<ULONG>(TotalBytes), FALSE, FALSE, nullptr);
        if (mdl == nullptr) {
            ExFreePoolWithTag(memory, kBufferTag);
            return nullptr;
        }
        MmBuildMdlForNonPagedPool(mdl);
        std::lock_guard lock(mutex_);
        pages_[mdl] = Pages{memory, false};
        return mdl;
    }
    PMDL AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS high, SIZE_T TotalBytes) override
    {
        // The lowest address and contiguity are not modelled, so this simply does a plain page
        // allocation.
        return AllocatePagesForMdl(high, TotalBytes);
    }
    PVOID MapAllocatedPages(PMDL mdl, MEMORY_CACHING_TYPE) override
    {
        std::lock_guard lock(mutex_);
        auto it = pages_.find(mdl);
        if (it == pages_.end()) {
            Fail(km::rule::kMemory, "MapAllocatedPages of an MDL this stream did not allocate");
            return nullptr;
        }
        // Mapping returns the pool address itself. A second map of the same MDL just returns it
        // again.
        it->second.mapped = true;
        return it->second.memory;
    }
    void UnmapAllocatedPages(PVOID address, PMDL mdl) override
    {
        std::lock_guard lock(mutex_);
        auto it = pages_.find(mdl);
        // Unmapping needs the very address MapAllocatedPages returned, for an MDL that is
        // currently mapped. Anything else is reported and nothing changes.
        if (it == pages_.end() || !it->second.mapped || it->second.memory != address) {
            Fail(km::rule::kMemory, "UnmapAllocatedPages of pages not mapped");
            return;
        }
        it->second.mapped = false;
    }
    void FreePagesFromMdl(PMDL mdl) override
    {
        Pages pages;
        {
            std::lock_guard lock(mutex_);
            auto it = pages_.find(mdl);
            if (it == pages_.end()) {
                Fail(km::rule::kMemory, "FreePagesFromMdl of an MDL this stream did not allocate");
                return;
            }
            // The entry is erased under the lock before the MDL and pool are freed, so a second
            // free of the same MDL is reported instead of freed twice.
            pages = it->second;
            pages_.erase(it);
        }
        // Freeing pages that are still mapped is reported, but the pages are freed anyway.
        if (pages.mapped) Fail(km::rule::kMemory, "FreePagesFromMdl of pages still mapped");
        IoFreeMdl(mdl);
        ExFreePoolWithTag(pages.memory, kBufferTag);
    }
    ULONG GetPhysicalPagesCount(PMDL mdl) override
    {
        // Rounds the byte count up to whole pages: 5000 bytes is 2 pages, and 8192 bytes is also
        // 2.
        return static_cast<ULONG>((MmGetMdlByteCount(mdl) + PAGE_SIZE - 1) / PAGE_SIZE);
    }
    PHYSICAL_ADDRESS GetPhysicalPageAddress(PMDL mdl, ULONG index) override
    {
        PHYSICAL_ADDRESS address{};
        // The address is the MDL's virtual base plus the index in pages. With 4096-byte pages,
        // index 2 is base + 8192.
        address.QuadPart = reinterpret_cast<LONGLONG>(MmGetMdlVirtualAddress(mdl)) + LONGLONG{index} * PAGE_SIZE;
        return address;
    }

  private:
    struct Pages {
        void* memory;
        bool mapped;
    };
    std::atomic<long> refs_{1};
    std::mutex mutex_;
    std::map<PMDL, Pages> pages_;
};

// ---- model-side queries ---------------------------------------------------------------------

std::vector<std::u16string> SubdeviceNames(PDEVICE_OBJECT fdo)
{
    std::vector<std::u16string> names;
    DeviceContext* context = ContextOf(fdo);
    if (context == nullptr) return names;
    std::lock_guard lock(context->mutex);
    // Returns the names as registered, in registration order. The case is not changed.
    for (auto& s : context->subdevices) names.push_back(s.name);
    return names;
}

std::vector<std::string> PhysicalConnections(PDEVICE_OBJECT fdo)
{
    std::vector<std::string> result;
    DeviceContext* context = ContextOf(fdo);
    if (context == nullptr) return result;
    std::lock_guard lock(context->mutex);
    // A port no longer among the subdevices is shown as "?". The strings look like
    // "Wave:1->Topology:0".
    auto name = [&](Port* port) {
        for (auto& s : context->subdevices) {
            if (s.port == port) return km::NarrowString(s.name);
        }
        return std::string("?");
    };
    for (auto& c : context->connections) {
        result.push_back(name(c.from) + ":" + std::to_string(c.fromPin) + "->" + name(c.to) + ":" +
                         std::to_string(c.toPin));
    }
    return result;
}

std::vector<EtwEvent> EtwEvents(PDEVICE_OBJECT fdo, const std::u16string& subdevice)
{
    DeviceContext* context = ContextOf(fdo);
    if (context == nullptr) return {};
    Port* port = nullptr;
    {
        std::lock_guard lock(context->mutex);
        for (auto& s : context->subdevices) {
            // If two subdevices share a name, the last one registered wins.
            if (s.name == subdevice) port = s.port;
        }
    }
    // The events are read after the context lock is dropped. The port itself is not referenced
    // here.
    return port != nullptr ? port->Etw() : std::vector<EtwEvent>{};
}

size_t LiveObjects()
{
    std::lock_guard lock(g_liveMutex);
    return g_live.size();
}

// ---- filters and pins ---------------------------------------------------------------

std::unique_ptr<Filter> Filter::Open(PDEVICE_OBJECT fdo, const std::u16string& name)
{
    DeviceContext* context = ContextOf(fdo);
    if (context == nullptr) return nullptr;
    // The lock keeps the subdevice list steady while the port is chosen and referenced.
    std::lock_guard lock(context->mutex);
    for (auto& s : context->subdevices) {
        PCFILTER_DESCRIPTOR* descriptor = s.port->Descriptor();
        // A subdevice whose descriptor is null, because its port was torn down or never
        // initialised, is skipped as if it were absent. The name is matched ignoring ASCII case.
        if (!EqualNoCase(s.name, name) || descriptor == nullptr) continue;
        std::unique_ptr<Filter> filter(new Filter());
        filter->port_ = s.port;
        // The filter keeps its own reference, so the Port object outlives an unregistration that
        // happens while the filter is open. Its miniport may still become null.
        s.port->AddRef();
        filter->driver_ = s.port->Driver();
        filter->name_ = s.name;
        filter->descriptor_ = descriptor;
        // One instance counter per pin, all starting at zero. CreatePin raises a pin's counter and
        // ~Pin lowers it.
        filter->pinInstances_.assign(filter->descriptor_->PinCount, 0);
        return filter;
    }
    return nullptr;
}

Filter::~Filter()
{
    // Events come off the port's list before their entries are deleted, so GenerateEventList never
    // touches a freed entry. The port reference goes last.
    DisableEvents();
    port_->Release();
}

void Filter::AsDriver(const char* what, const std::function<void()>& body) const
{
    km::CallAsDriver(driver_, what, [&] {
        // The IRQL is checked inside the driver call, so a driver that leaves the IRQL raised
        // between calls is caught on the next call.
        RequirePassive(what);
        body();
    });
}

const PCPIN_DESCRIPTOR& Filter::PinDescriptor(ULONG pin) const
{
    // Steps by the descriptor's PinSize rather than by the struct size, so drivers with larger pin
    // entries are read correctly. Pin 2 with a PinSize of 0x40 is at offset 0x80. Callers check
    // the pin against PinCount first.
    return *reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const uint8_t*>(descriptor_->Pins) +
                                                      size_t{pin} * descriptor_->PinSize);
}

IMiniport* Filter::Miniport() const
{
    return port_->Miniport();
}

NTSTATUS Filter::Property(const GUID& set, ULONG id, ULONG verb, void* instance, ULONG instanceSize, void* value,
                          ULONG* valueSize)
{
    const PCAUTOMATION_TABLE* table = descriptor_->AutomationTable;
    // The shared lock is held for the whole request, so Teardown cannot release the miniport while
    // its handler runs.
    auto use = port_->Use();
    // Once the port is torn down, every property returns STATUS_NOT_FOUND, just like one that is
    // not in the table.
    if (table == nullptr || port_->Miniport() == nullptr) return STATUS_NOT_FOUND;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        // Items are stepped by PropertyItemSize, the same way pins are stepped by PinSize.
        const auto* item = reinterpret_cast<const PCPROPERTY_ITEM*>(reinterpret_cast<const uint8_t*>(table->Properties) +
                                                                    size_t{i} * table->PropertyItemSize);
        if (!IsEqualGUID(*item->Set, set) || item->Id != id) continue;
        // Finding the first matching set and id settles the answer: if it lacks the verb or a
        // handler, later items are not searched.
        if ((item->Flags & verb) == 0 || item->Handler == nullptr) return STATUS_NOT_FOUND;
        PCPROPERTY_REQUEST request{};
        request.MajorTarget = port_->Miniport();
        request.Node = ULONG(-1);
        request.PropertyItem = item;
        request.Verb = verb;
        request.InstanceSize = instanceSize;
        request.Instance = instance;
        request.ValueSize = valueSize != nullptr ? *valueSize : 0;
        request.Value = value;
        NTSTATUS status = STATUS_SUCCESS;
        AsDriver("property handler", [&] { status = item->Handler(&request); });
        // The handler's ValueSize is passed back even on failure, so a size query can learn the
        // size it needs.
        if (valueSize != nullptr) *valueSize = request.ValueSize;
        return status;
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS Filter::PinProperty(const GUID& set, ULONG id, ULONG verb, ULONG pin, void* value, ULONG* valueSize)
{
    // The instance is what follows the KSPROPERTY in a KSP_PIN.
    ULONG instance[2] = {pin, 0};
    return Property(set, id, verb, instance, sizeof instance, value, valueSize);
}

NTSTATUS Filter::EnableEvent(const GUID& set, ULONG id, ULONG pin, std::shared_ptr<EventSink> sink)
{
    const PCAUTOMATION_TABLE* table = descriptor_->AutomationTable;
    auto use = port_->Use();
    // Once the port is torn down, enabling an event returns STATUS_NOT_FOUND.
    if (table == nullptr || port_->Miniport() == nullptr) return STATUS_NOT_FOUND;
    for (ULONG i = 0; i < table->EventCount; ++i) {
        const auto* item = reinterpret_cast<const PCEVENT_ITEM*>(reinterpret_cast<const uint8_t*>(table->Events) +
                                                                 size_t{i} * table->EventItemSize);
        if (!IsEqualGUID(*item->Set, set) || item->Id != id) continue;
        if (item->Handler == nullptr) return STATUS_NOT_FOUND;
        // The entry is allocated before the handler runs, because an ADD handler hands it to the
        // port through AddEventToEventList.
        auto* entry = new KSEVENT_ENTRY{set, id, pin, std::move(sink)};
        PCEVENT_REQUEST request{};
        request.MajorTarget = port_->Miniport();
        request.Node = ULONG(-1);
        request.EventItem = item;
        request.EventEntry = entry;
        request.Verb = PCEVENT_VERB_ADD;
        NTSTATUS status = STATUS_SUCCESS;
        AsDriver("event handler", [&] { status = item->Handler(&request); });
        if (!NT_SUCCESS(status)) {
            // The entry is removed from the port's list before it is freed, in case the handler
            // added it before failing.
            port_->RemoveEvent(entry);
            delete entry;
            return status;
        }
        // From here the filter owns the entry, and DisableEvents frees it.
        events_.push_back(entry);
        return status;
    }
    return STATUS_NOT_FOUND;
}

void Filter::DisableEvents()
{
    for (PKSEVENT_ENTRY entry : events_) {
        port_->RemoveEvent(entry);
        delete entry;
    }
    events_.clear();
}

NTSTATUS Filter::Intersect(ULONG pin, const KSDATARANGE* clientRange, std::vector<uint8_t>* format)
{
    auto use = port_->Use();
    // Checks the pin and the miniport while holding Use(), so the pin descriptor and miniport stay
    // valid through both calls below.
    if (pin >= PinCount() || port_->Miniport() == nullptr) return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& ks = PinDescriptor(pin).KsPinDescriptor;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
        // A range with attributes is followed in the list by its attribute list, which is no range.
        const bool attributes = (ks.DataRanges[i]->Flags & KSDATARANGE_ATTRIBUTES) != 0;
        const ULONG range = i;
        if (attributes) ++i;
        ULONG length = 0;
        NTSTATUS status = STATUS_SUCCESS;
        auto* client = const_cast<KSDATARANGE*>(clientRange);
        AsDriver("DataRangeIntersection", [&] {
            // The first call passes no buffer and a size of zero to learn the length. Only
            // STATUS_BUFFER_OVERFLOW goes on to the second call.
            status = port_->Miniport()->DataRangeIntersection(pin, client, ks.DataRanges[range], 0, nullptr, &length);
        });
        // PortCls's own intersection is not modelled; a range that does not match gives way to the next.
        if (status == STATUS_NOT_IMPLEMENTED || status == STATUS_NO_MATCH) continue;
        // Any other status, success included, ends the search at once and the format is not
        // filled.
        if (status != STATUS_BUFFER_OVERFLOW) return status;
        format->assign(length, 0);
        AsDriver("DataRangeIntersection", [&] {
            status = port_->Miniport()->DataRangeIntersection(pin, client, ks.DataRanges[range], length, format->data(),
                                                              &length);
        });
        // The format is cut down to the length the second call reports. On failure it keeps the
        // size from the first call.
        if (NT_SUCCESS(status)) format->resize(length);
        return status;
    }
    return STATUS_NO_MATCH;
}

NTSTATUS Filter::CreatePin(ULONG pin, const KSDATAFORMAT* format, std::unique_ptr<Pin>* out)
{
    out->reset();
    auto use = port_->Use();
    // Reads the WaveRT miniport under Use(), so a torn-down or topology port both give
    // STATUS_INVALID_DEVICE_REQUEST.
    PMINIPORTWAVERT miniport = port_->WaveMiniport();
    if (!port_->Wave() || miniport == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (pin >= PinCount()) return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR& descriptor = PinDescriptor(pin);
    // Only pins the client connects to, sink pins, can be created. Pins of other kinds are
    // refused.
    if (descriptor.KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK) return STATUS_INVALID_DEVICE_REQUEST;
    // A pin whose MaxFilterInstanceCount is 0 can never be created. Once the limit is reached,
    // further creations fail until a Pin is destroyed.
    if (pinInstances_[pin] >= descriptor.MaxFilterInstanceCount) return STATUS_INSUFFICIENT_RESOURCES;
    // Data flowing out of the filter is capture, and anything else is render.
    const bool capture = descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    std::unique_ptr<Pin> created(new Pin(*this, pin, capture));
    // The port stream is created before NewStream so the miniport can hold it. The Pin owns the
    // first reference and releases it in its destructor.
    created->portStream_ = new PortStream();
    NTSTATUS status = STATUS_SUCCESS;
    PMINIPORTWAVERTSTREAM stream = nullptr;
    AsDriver("NewStream", [&] {
        status = miniport->NewStream(&stream, created->portStream_, pin, capture,
                                                  const_cast<KSDATAFORMAT*>(format));
    });
    if (!NT_SUCCESS(status)) {
        if (stream != nullptr) Fail(km::rule::kObject, "NewStream failed but handed out a stream");
        return status;  // the pin's destructor releases the port stream
    }
    created->stream_ = stream;
    AsDriver("stream QueryInterface", [&] {
        // The results of these queries are not checked: any interface the stream does not offer
        // stays null, and the Pin methods that need it return STATUS_NOT_SUPPORTED.
        stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, reinterpret_cast<PVOID*>(&created->notification_));
        stream->QueryInterface(IID_IMiniportWaveRTInputStream, reinterpret_cast<PVOID*>(&created->input_));
        stream->QueryInterface(IID_IMiniportWaveRTOutputStream, reinterpret_cast<PVOID*>(&created->output_));
        stream->QueryInterface(IID_IDrmAudioStream, reinterpret_cast<PVOID*>(&created->drm_));
    });
    // Counted only once creation has succeeded. ~Pin lowers it only when stream_ is set, which
    // matches this.
    ++pinInstances_[pin];
    *out = std::move(created);
    return STATUS_SUCCESS;
}

Pin::Pin(Filter& filter, ULONG pinId, bool capture) : filter_(filter), pinId_(pinId), capture_(capture) {}

Pin::~Pin()
{
    if (stream_ != nullptr) {
        if (!abrupt_) {
            // An abrupt close skips the stop, the event unregistration and the buffer free, and
            // goes straight to releasing the interfaces.
            SetState(KSSTATE_STOP);
            // Iterates over a copy because UnregisterEvent erases from events_.
            for (PKEVENT event : std::vector<PKEVENT>(events_)) UnregisterEvent(event);
            FreeBuffer();
        }
        AsDriver("stream release", [&] {
            // The stream interface itself is released last, after the secondary interfaces taken
            // from it.
            for (IUnknown* unknown : {static_cast<IUnknown*>(drm_), static_cast<IUnknown*>(output_),
                                      static_cast<IUnknown*>(input_), static_cast<IUnknown*>(notification_),
                                      static_cast<IUnknown*>(stream_)}) {
                if (unknown != nullptr) unknown->Release();
            }
        });
        --filter_.pinInstances_[pinId_];
    }
    // The port stream is released after the miniport's stream, so pages that stream still holds
    // are reported only if they outlive both.
    if (portStream_ != nullptr) portStream_->Release();
}

void Pin::AsDriver(const char* what, const std::function<void()>& body) const
{
    filter_.AsDriver(what, body);
}

NTSTATUS Pin::SetState(KSSTATE target)
{
    // Moves one state at a time, so going from STOP to RUN calls the stream with ACQUIRE, then
    // PAUSE, then RUN, and RUN to STOP goes the other way. On a failure, state_ keeps the last
    // state that succeeded.
    while (state_ != target) {
        const KSSTATE next = static_cast<KSSTATE>(state_ < target ? state_ + 1 : state_ - 1);
        NTSTATUS status = STATUS_SUCCESS;
        AsDriver("SetState", [&] { status = stream_->SetState(next); });
        if (!NT_SUCCESS(status)) return status;
        state_ = next;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Pin::AllocateBuffer(ULONG notifications, ULONG requestedBytes)
{
    // Only one buffer per pin. Free it before allocating another.
    if (mdl_ != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    PMDL mdl = nullptr;
    ULONG actual = 0, offset = 0;
    MEMORY_CACHING_TYPE cache = MmCached;
    NTSTATUS status = STATUS_SUCCESS;
    AsDriver("buffer allocation", [&] {
        if (notifications > 0) {
            status = notification_ == nullptr ? STATUS_NOT_SUPPORTED
                                              : notification_->AllocateBufferWithNotification(
                                                    notifications, requestedBytes, &mdl, &actual, &offset, &cache);
        } else {
            status = stream_->AllocateAudioBuffer(requestedBytes, &mdl, &actual, &offset, &cache);
        }
    });
    if (!NT_SUCCESS(status)) return status;
    mdl_ = mdl;
    // Remembers which path allocated the buffer, so FreeBuffer frees it the same way.
    eventMode_ = notifications > 0;
    bufferBytes_ = actual;
    // The usable buffer starts offset bytes into the MDL's virtual range.
    buffer_ = static_cast<uint8_t*>(MmGetMdlVirtualAddress(mdl)) + offset;
    return STATUS_SUCCESS;
}

void Pin::FreeBuffer()
{
    if (mdl_ == nullptr) return;
    AsDriver("buffer release", [&] {
        // The free call gets the same MDL and the byte count the allocation reported.
        if (eventMode_) {
            notification_->FreeBufferWithNotification(mdl_, bufferBytes_);
        } else {
            stream_->FreeAudioBuffer(mdl_, bufferBytes_);
        }
    });
    mdl_ = nullptr;
    buffer_ = nullptr;
    bufferBytes_ = 0;
}

NTSTATUS Pin::RegisterEvent(PKEVENT event)
{
    if (notification_ == nullptr) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_SUCCESS;
    AsDriver("RegisterNotificationEvent", [&] { status = notification_->RegisterNotificationEvent(event); });
    // An event is recorded only if registration succeeds, so ~Pin unregisters only events the
    // stream accepted.
    if (NT_SUCCESS(status)) events_.push_back(event);
    return status;
}

NTSTATUS Pin::UnregisterEvent(PKEVENT event)
{
    if (notification_ == nullptr) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_SUCCESS;
    AsDriver("UnregisterNotificationEvent", [&] { status = notification_->UnregisterNotificationEvent(event); });
    // The event is dropped from the list even when unregistering fails, so ~Pin will not try it
    // again.
    std::erase(events_, event);
    return status;
}

NTSTATUS Pin::GetPosition(KSAUDIO_POSITION* position)
{
    NTSTATUS status = STATUS_SUCCESS;
    AsDriver("GetPosition", [&] { status = stream_->GetPosition(position); });
    return status;
}

NTSTATUS Pin::GetPacketCount(ULONG* count)
{
    // Packet calls need the output-stream interface, which only streams that answered that query
    // during CreatePin have.
    if (output_ == nullptr) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_SUCCESS;
    AsDriver("GetPacketCount", [&] { status = output_->GetPacketCount(count); });
    return status;
}

NTSTATUS Pin::GetPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position)
{
    if (output_ == nullptr) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_SUCCESS;
    AsDriver("GetOutputStreamPresentationPosition",
             [&] { status = output_->GetOutputStreamPresentationPosition(position); });
    return status;
}

NTSTATUS Pin::SetWritePacket(ULONG packet, ULONG flags, ULONG eosLength)
{
    if (output_ == nullptr) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_SUCCESS;
    AsDriver("SetWritePacket", [&] { status = output_->SetWritePacket(packet, flags, eosLength); });
    return status;
}

NTSTATUS Pin::GetReadPacket(ULONG* packet, ULONG* flags, ULONG64* qpc, BOOL* moreData)
{
    // Reading packets needs the input-stream interface. Without it the call returns
    // STATUS_NOT_SUPPORTED.
    if (input_ == nullptr) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_SUCCESS;
    AsDriver("GetReadPacket", [&] { status = input_->GetReadPacket(packet, flags, qpc, moreData); });
    return status;
}

}  // namespace pcm
