// The kernel model seen from the model side (tests, the USB model, the
// Machine): the Kernel that owns the clock, pool, registry, debug log,
// verifier, PnP and power managers and the modelled user processes.
// Never included by driver code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/km.h"
#include "platform/km/user_copy.h"

namespace km {

// ---- clocks -------------------------------------------------------------

// Runs each clock callback; the kernel uses it to enter system-thread context.
using CallbackRunner = std::function<void(const std::function<void()>&)>;

class VirtualClock final : public MachineClock {
  public:
    explicit VirtualClock(CallbackRunner runner = {});
    ClockMode Mode() const override { return ClockMode::Virtual; }
    Ticks Now() const override;
    TimerId Schedule(Ticks dueTime, std::function<void()> callback) override;
    bool Cancel(TimerId id) override;
    void AdvanceBy(Ticks duration) override;

    enum class Step { Ran, NothingDue, Busy };
    // Runs the earliest callback due at or before `limit`, moving time to it.
    // Busy: another thread is advancing the clock.
    Step RunNextDue(Ticks limit);
    // Moves time to `time` if nothing is due before it (used by timed waits).
    bool AdvanceIdleTo(Ticks time);
    bool HasScheduled() const;
    // Whether the calling thread is running one of the clock's callbacks. It
    // holds the clock meanwhile, so a wait in the callback must move time
    // itself: no other thread can.
    static bool RunningCallbackOnThisThread();

  private:
    struct Entry {
        TimerId id;
        std::function<void()> callback;
    };
    mutable std::mutex mutex_;
    std::recursive_mutex advanceMutex_;
    Ticks now_ = 0;
    TimerId nextId_ = 1;
    std::multimap<Ticks, Entry> queue_;
    CallbackRunner runner_;
};

class RealTimeClock final : public MachineClock {
  public:
    // `realtimePriority`: the timer thread asks for SCHED_FIFO (Lateness tells
    // whether it got it).
    explicit RealTimeClock(CallbackRunner runner = {}, bool realtimePriority = false);
    ~RealTimeClock() override;
    ClockMode Mode() const override { return ClockMode::RealTime; }
    Ticks Now() const override;
    TimerId Schedule(Ticks dueTime, std::function<void()> callback) override;
    bool Cancel(TimerId id) override;
    void AdvanceBy(Ticks duration) override;
    void AdvanceTo(Ticks time) override;
    ClockLateness Lateness(Ticks threshold) const override;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- verifier -------------------------------------------------------------

struct VerifierFailure {
    std::string rule;
    std::string detail;
};
using VerifierHandler = std::function<void(const VerifierFailure&)>;

// Verifier rule names (the first word of every report).
namespace rule {
inline constexpr const char* kIrql = "IRQL";
inline constexpr const char* kWaitAtRaisedIrql = "wait above APC_LEVEL";
inline constexpr const char* kPagedCallAtRaisedIrql = "paged call above PASSIVE_LEVEL";
inline constexpr const char* kWaitNeverEnds = "wait would never end";
inline constexpr const char* kSpinLockHeldOnReturn = "spin lock held on return";
inline constexpr const char* kSpinLock = "spin lock misuse";
inline constexpr const char* kIrpCompletedTwice = "IRP completed twice";
inline constexpr const char* kIrpNeverCompleted = "IRP never completed";
inline constexpr const char* kIrpMisuse = "IRP misuse";
inline constexpr const char* kFreedIrpInUse = "freed IRP in use";
inline constexpr const char* kPendingMismatch = "pending status mismatch";
inline constexpr const char* kRemoveLock = "unbalanced remove lock";
inline constexpr const char* kPoolLeak = "pool leaked at unload";
inline constexpr const char* kPool = "pool misuse";
inline constexpr const char* kObject = "object misuse";
inline constexpr const char* kPnp = "PnP rule";
inline constexpr const char* kPower = "power rule";
inline constexpr const char* kMemory = "memory misuse";
inline constexpr const char* kUnhandledException = "unhandled exception";
inline constexpr const char* kLongStall = "stall too long";
}  // namespace rule

// ---- processes --------------------------------------------------------------

struct PendingUserIo;

// A modelled user process: its handle table, its valid user address ranges
// and its mappings of kernel pages. Requests sent through a process run with
// it as the current process, as a thread of that process would.
class Process {
  public:
    Process(class Kernel& kernel, uint32_t id, std::string name);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    uint32_t Id() const { return id_; }
    bool Ended() const { return ended_; }
    const std::string& Name() const { return name_; }

    // User memory: allocations of the process, or ranges it declares valid.
    void* AllocateUserMemory(size_t bytes);
    void FreeUserMemory(void* address);
    void AddUserRange(const void* address, size_t bytes);
    void RemoveUserRange(const void* address);
    bool IsValidUserRange(const void* address, size_t bytes) const;
    // User code that runs in the model's own OS process (the in-process
    // Win32 link) passes its own stack and heap: every address outside the
    // kernel's ranges then counts as the process's user memory.
    void AcceptUnownedAddresses(bool accept) { acceptUnowned_ = accept; }
    // A process whose user code runs in another OS process (a device host's
    // client): the safe user copies read and write its memory through this,
    // and user mappings of kernel pages become mappings of the pool's memory
    // file in that process.
    struct RemoteMemory {
        virtual ~RemoteMemory() = default;
        virtual bool Read(uint64_t address, void* to, size_t bytes) = 0;
        virtual bool Write(uint64_t address, const void* from, size_t bytes) = 0;
        // Maps `bytes` (whole pages) of the memory file `fd` from `offset`
        // into the process; false when it has no room or is gone.
        virtual bool MapView(int fd, uint64_t offset, size_t bytes, uint64_t* userAddress) = 0;
        virtual void UnmapView(uint64_t userAddress, size_t bytes) = 0;
    };
    void SetRemoteMemory(std::shared_ptr<RemoteMemory> memory) { remote_ = std::move(memory); }
    RemoteMemory* Remote() const { return remote_.get(); }
    size_t MappingCount() const;
    // The process's views of kernel pages, each whole pages as the process can read them.
    struct View {
        const uint8_t* start;
        size_t bytes;
    };
    std::vector<View> Views() const;

    // Events owned by the process, reachable by handle (ObReferenceObjectByHandle)
    // with the access the handle was granted.
    HANDLE CreateEvent(bool manualReset, bool initialState, ACCESS_MASK access = EVENT_ALL_ACCESS);
    PKEVENT EventFromHandle(HANDLE handle) const;
    // Waits like a user thread; false on time-out. `timeout` < 0: forever.
    // In virtual mode only the machine's thread moves time while it waits.
    // `abandon` set ends the wait early (false).
    bool WaitForEvent(HANDLE handle, Ticks timeout, const std::atomic<bool>* abandon = nullptr);
    // Threads of the process blocked in a kernel wait that nothing has ended
    // yet (virtual mode, threads other than the machine's): what a device host
    // counts as parked rather than running.
    size_t BlockedThreads() const;

    // Device I/O: open through a device interface's symbolic link.
    NTSTATUS OpenDevice(const std::u16string& symbolicLink, HANDLE* handle);
    NTSTATUS CloseHandle(HANDLE handle);  // cleanup then close for files
    // Synchronous device control (METHOD_BUFFERED): waits for completion.
    NTSTATUS DeviceIoControl(HANDLE handle, ULONG code, const void* input, ULONG inputLength, void* output,
                             ULONG outputLength, ULONG_PTR* information);
    // Asynchronous form: `done` runs at completion (possibly before return).
    using IoDone = std::function<void(NTSTATUS status, ULONG_PTR information)>;
    // `tag` names the request for a later CancelIo (user mode passes its
    // OVERLAPPED's address); 0 names none.
    std::shared_ptr<PendingUserIo> DeviceIoControlAsync(HANDLE handle, ULONG code, const void* input, ULONG inputLength,
                                                        void* output, ULONG outputLength, IoDone done = {},
                                                        uint64_t tag = 0);
    // Cancels the process's outstanding requests on a handle, every one
    // (CancelIo, CancelIoEx without an OVERLAPPED) or those with `tag`
    // (CancelIoEx). STATUS_NOT_FOUND when none was outstanding.
    NTSTATUS CancelIo(HANDLE handle, uint64_t tag = 0);

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    class Kernel& kernel_;
    uint32_t id_;
    std::string name_;
    bool ended_ = false;
    bool acceptUnowned_ = false;
    std::shared_ptr<RemoteMemory> remote_;
    std::unique_ptr<Impl> impl_;
    friend class Kernel;
};

// An outstanding user request.
struct PendingUserIo {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    PIRP irp = nullptr;
    HANDLE handle = nullptr;
    uint64_t tag = 0;
    Process::IoDone onDone;
    KEVENT completed{};
};

// Runs the calling thread as a thread of `process` for the scope's lifetime.
class ProcessScope {
  public:
    explicit ProcessScope(Process* process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

  private:
    Process* previous_;
};

// ---- registry ---------------------------------------------------------------

struct RegistryValue {
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

// The machine's registry: keys by path (case-insensitive), values by name.
class Registry {
  public:
    void SetValue(const std::string& keyPath, const std::u16string& name, ULONG type, std::vector<uint8_t> data);
    bool GetValue(const std::string& keyPath, const std::u16string& name, RegistryValue* value) const;
    bool DeleteValue(const std::string& keyPath, const std::u16string& name);
    bool KeyExists(const std::string& keyPath) const;
    void CreateKey(const std::string& keyPath);
    bool Save(const std::string& file) const;
    bool Load(const std::string& file);

  private:
    static std::string Normalize(const std::string& path);
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::u16string, RegistryValue>> keys_;
};

// ---- PnP and power ------------------------------------------------------------

struct DeviceNode;

struct DeviceInterfaceInfo {
    std::u16string symbolicLink;
    GUID classGuid;
    std::u16string referenceString;
    std::string instanceId;
    bool enabled = false;
};

enum class InterfaceEvent { Arrival, Removal };
using InterfaceListener = std::function<void(InterfaceEvent, const DeviceInterfaceInfo&)>;

enum class NodeState { Reported, Started, Stopped, Removed, Failed, Disabled, SurpriseRemoved };

class PnpManager {
  public:
    explicit PnpManager(class Kernel& kernel);
    ~PnpManager();

    // A bus reports a device it found (a root device without a parent node).
    DeviceNode* ReportDevice(PDEVICE_OBJECT pdo);
    DeviceNode* FindNode(PDEVICE_OBJECT pdo) const;
    DeviceNode* FindNodeByHardwareId(const std::u16string& id) const;
    NodeState State(const DeviceNode* node) const;
    // What the node's stack answered to its last start (STATUS_SUCCESS before any).
    NTSTATUS StartStatus(const DeviceNode* node) const;
    std::string InstanceId(const DeviceNode* node) const;
    PDEVICE_OBJECT Pdo(const DeviceNode* node) const;
    std::vector<DeviceNode*> Children(const DeviceNode* node) const;

    // Windows' sequences; each returns whether it went through.
    bool QueryAndRemove(DeviceNode* node);  // query-remove, then remove (or cancel-remove)
    bool Rebalance(DeviceNode* node);       // query-stop, stop, start (or cancel-stop)
    void SurpriseRemove(DeviceNode* node);  // the device is gone: surprise removal, then remove
    bool Disable(DeviceNode* node);         // query-remove and remove, the node stays known
    bool Enable(DeviceNode* node);          // AddDevice and start again
    // Re-queries bus relations of a started node (IoInvalidateDeviceRelations does this).
    void Reenumerate(DeviceNode* node);
    // Sends a PnP IRP to the top of a node's stack and waits for it.
    NTSTATUS SendPnpIrp(DeviceNode* node, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& setup,
                        ULONG_PTR* information);

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

class PowerManager {
  public:
    explicit PowerManager(class Kernel& kernel);
    // Sends system set-power IRPs down every started stack (children first
    // when sleeping, parents first when waking). False if a device failed.
    bool SetSystemState(SYSTEM_POWER_STATE state);
    SYSTEM_POWER_STATE SystemState() const { return systemState_; }
    // Called after every system state change (the user-mode model broadcasts
    // power messages from it); returns an id for RemoveStateListener.
    int AddStateListener(std::function<void(SYSTEM_POWER_STATE)> listener);
    void RemoveStateListener(int id);
    // The power state a device last reported with PoSetPowerState.
    DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT device) const;

    void RecordDeviceState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state, POWER_STATE* previous);

  private:
    class Kernel& kernel_;
    SYSTEM_POWER_STATE systemState_ = PowerSystemWorking;
    mutable std::mutex mutex_;
    std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> deviceStates_;
    std::map<int, std::function<void(SYSTEM_POWER_STATE)>> stateListeners_;
    int nextListener_ = 1;
};

// ---- the kernel -----------------------------------------------------------------

struct PoolUsage {
    size_t blocks = 0;
    size_t bytes = 0;
};

// [start, end) of memory that belongs to the kernel.
struct AddressRange {
    uint64_t start;
    uint64_t end;
};

// Driver Verifier's low resources simulation for one driver: its pool
// allocations, IRPs (IoAllocateIrp and the IoBuild* requests), MDLs and work
// items return NULL, the Nth of them or each with a probability.
struct LowResources {
    std::string driver;      // service name of the verified driver
    uint64_t failNth = 0;    // counted from 1 over that driver's allocations; 0: none by count
    double probability = 0;  // each of them fails with this probability
    uint32_t seed = 1;
    ULONG tag = 0;           // only pool allocations with this tag; 0: every kind
};

struct LowResourcesCounts {
    uint64_t allocations = 0;  // allocations of the verified driver since the mode was set
    uint64_t failed = 0;
};

struct KernelOptions {
    ClockMode clockMode = ClockMode::Virtual;
    UCHAR wdmMajor = 6;  // IoIsWdmVersionAvailable answers for versions up to this
    UCHAR wdmMinor = 2;
    size_t nonPagedPoolBytes = size_t{256} << 20;
    // Virtual mode: an infinite wait with nothing scheduled on the clock gets
    // this much real time for another thread to signal it before the verifier
    // calls it endless.
    int stuckWaitGraceMilliseconds = 2000;
    // Real-time mode: the clock's timer thread asks for SCHED_FIFO (the runner
    // does; tests on a shared machine do not).
    bool realtimePriority = false;
};

class Kernel {
  public:
    explicit Kernel(KernelOptions options = {});
    ~Kernel();  // reports leaked pool, MDLs and IRPs to the verifier
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    static Kernel& Current();
    static Kernel* CurrentOrNull();

    // Time. In virtual mode the thread that created the kernel is the
    // machine's thread: its waits run the clock forward; waits of other
    // threads (modelled user threads) end when it signals or moves time.
    MachineClock& Clock();
    Ticks Now() const;
    void AdvanceBy(Ticks duration);
    // Runs work that is already due (virtual mode), e.g. queued work items.
    void RunDueWork();

    // Verifier: failures go to the handler (default: print and abort).
    void SetVerifierHandler(VerifierHandler handler);
    void ReportVerifierFailure(const std::string& rule, const std::string& detail);
    size_t VerifierFailureCount() const;

    // Debug output (DbgPrint, DbgPrintEx), one entry per call.
    std::vector<std::string> DebugLog() const;
    std::string DebugText() const;
    void ClearDebugLog();

    // Pool accounting and fault injection.
    PoolUsage PoolByTag(ULONG tag) const;
    PoolUsage PoolTotal() const;
    PoolUsage PoolOwnedBy(PDRIVER_OBJECT driver) const;
    // Sorted, disjoint ranges of what a user process must never be shown the address
    // of: the nonpaged pool arena, live paged pool blocks, device objects and
    // their extensions, driver objects, IRPs (freed ones still in quarantine
    // too), MDLs and kernel objects (events, files, processes).
    std::vector<AddressRange> KernelRanges() const;
    // The same, from the ordered index the check below consults (kept as the
    // records change): equal to KernelRanges() while no record is changing.
    std::vector<AddressRange> IndexedKernelRanges() const;
    // Whether [start, end) touches any of them: a few ordered lookups.
    bool TouchesKernelMemory(uint64_t start, uint64_t end) const;
    // Allocations for which `fail` returns true get NULL.
    void SetPoolFailure(std::function<bool(ULONG tag, SIZE_T bytes)> fail);
    // The next `count` user mappings fail.
    void FailUserMappings(int count);
    // Low resources simulation; setting it again restarts its count.
    void SetLowResources(LowResources settings);
    void ClearLowResources();
    LowResourcesCounts LowResourcesCounted() const;

    // Drivers. A driver is installed under a service name with the hardware
    // IDs it matches, as its setup information does; the PnP manager loads it
    // (DriverEntry once) when a matching device appears.
    void InstallDriver(const std::string& service, PDRIVER_INITIALIZE entry, std::vector<std::u16string> hardwareIds);
    // A driver object for a bus model: created at once, DriverEntry optional.
    PDRIVER_OBJECT CreateDriverObject(const std::string& name, PDRIVER_INITIALIZE entry = nullptr);
    PDRIVER_OBJECT LoadedDriver(const std::string& service) const;
    int DriverLoadCount(const std::string& service) const;
    void SetWdmVersion(UCHAR major, UCHAR minor);

    PnpManager& Pnp();
    PowerManager& Power();
    class Registry& Registry();

    // Device interfaces, in registration order.
    std::vector<DeviceInterfaceInfo> DeviceInterfaces(const GUID* classGuid = nullptr, bool enabledOnly = true) const;
    // Listener gets arrivals and removals; returns an id for RemoveInterfaceListener.
    int AddInterfaceListener(InterfaceListener listener);
    void RemoveInterfaceListener(int id);

    // References held on a kernel object (an event, a file, a device); 0 when
    // it is no object (any more).
    long ObjectReferences(const void* object) const;

    // Modelled processes.
    Process& CreateProcess(const std::string& name);
    void DestroyProcess(Process& process);  // closes its handles, unmaps its views

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    // Calls `visit` for each kernel range, unsorted, until it returns true.
    bool VisitKernelRanges(const std::function<bool(const AddressRange&)>& visit) const;
    std::unique_ptr<Impl> impl_;
};

// Registry paths of a device instance's driver key and device key.
std::string DriverKeyPath(const std::string& instanceId);
std::string DeviceKeyPath(const std::string& instanceId);

// Runs `body` as driver code of `driver` (IRQL and spin-lock checks on return).
void CallAsDriver(PDRIVER_OBJECT driver, const char* what, const std::function<void()>& body);

std::string NarrowString(const std::u16string& text);
std::u16string WideString(const std::string& text);
std::u16string FromUnicodeString(PCUNICODE_STRING text);
std::string StatusName(NTSTATUS status);

}  // namespace km
