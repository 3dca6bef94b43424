// Private state of the kernel model shared between its implementation files.
#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/km/model.h"
#include "platform/km/range_index.h"

namespace km {

// The system process, in which system threads run (PsGetCurrentProcess).
inline KPROCESS* const kSystemProcess = reinterpret_cast<KPROCESS*>(uintptr_t{0x5157E4});

// Per-thread state: IRQL, held spin locks, the driver whose code runs, the
// current process and whether a guarded call (one that catches what Windows
// would raise) is in progress.
struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<PKSPIN_LOCK> heldLocks;
    PDRIVER_OBJECT driver = nullptr;
    Process* process = nullptr;
    bool guarded = false;
};
ThreadState& CurrentThread();

// Enters system-thread context (no process, no driver) for the scope.
class SystemContextScope {
  public:
    SystemContextScope();
    ~SystemContextScope();

  private:
    ThreadState saved_;
};

enum class IrpKind { DriverAllocated, Threaded, Manager };
enum class IrpState { Idle, InFlight, Completed, Freed };

struct DeviceRecord {
    std::u16string name;
    PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
    size_t extensionBytes = 0;
    bool deleted = false;
};

struct IrpRecord {
    IrpKind kind = IrpKind::DriverAllocated;
    IrpState state = IrpState::Idle;
    PDRIVER_OBJECT owner = nullptr;  // driver that allocated it
    size_t bytes = 0;
    // Threaded (IoBuild*) requests: buffered copy back and the caller's event.
    PVOID bufferedOutput = nullptr;
    ULONG bufferedOutputLength = 0;
    bool freeSystemBuffer = false;
    // Manager requests: runs when completion reaches the top.
    std::function<void(PIRP)> onTop;
    bool completedOnce = false;
    // A completion routine of the IRP is running: the IRP is back with that
    // location's driver, which may free it (its own stack location pattern).
    bool inCompletionRoutine = false;
    // The device whose stack location is current, kept here under the object
    // mutex: checks from other threads must not read the IRP its holder moves.
    PDEVICE_OBJECT currentDevice = nullptr;
    // Pending-status bookkeeping per stack location (by CurrentLocation),
    // valid for one use of the IRP (generation).
    uint32_t generation = 0;
    std::map<int, bool> pendingMarked;   // recorded as completion unwinds a location
    std::map<int, int> returnedPending;  // STATUS_PENDING returned before the location unwound
};

struct PoolBlock {
    ULONG tag = 0;
    SIZE_T bytes = 0;
    bool nonPaged = false;
    PDRIVER_OBJECT owner = nullptr;
    int userMappings = 0;
};

struct ObjectHeader {
    enum class Type { Device, Driver, File, Event, Process } type;
    LONG references = 1;
    bool deletePending = false;
    std::function<void()> destroy;
};

// The bytes of an object that count as kernel memory. Devices and drivers are
// counted whole by their own records; their headers add a byte.
size_t ObjectBytes(const void* object, ObjectHeader::Type type);

struct DriverRecord {
    std::string service;
    PDRIVER_INITIALIZE entry = nullptr;
    std::vector<std::u16string> hardwareIds;
    PDRIVER_OBJECT object = nullptr;  // while loaded
    int loadCount = 0;
    bool isBusModel = false;
};

struct RemoveLockRecord {
    std::multiset<PVOID> tags;
    bool waited = false;
};

struct WorkItemRecord;

// The nonpaged arena: one memory file mapped once for the kernel; user
// mappings map the same pages again.
class NonPagedArena {
  public:
    explicit NonPagedArena(size_t bytes);
    ~NonPagedArena();
    void* Allocate(size_t bytes);
    void Free(void* block, size_t bytes);
    bool Contains(const void* address, size_t bytes) const;
    int Fd() const { return fd_; }
    AddressRange Range() const { return {uintptr_t(base_), uintptr_t(base_) + size_}; }
    size_t OffsetOf(const void* address) const;

  private:
    int fd_ = -1;
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    std::mutex mutex_;
    std::map<size_t, size_t> free_;  // offset -> length
};

struct Kernel::Impl {
    explicit Impl(Kernel& kernel, KernelOptions options);

    Kernel& self;
    KernelOptions options;
    std::unique_ptr<MachineClock> clock;
    VirtualClock* virtualClock = nullptr;
    // In virtual mode only the machine's own thread (the one that created the
    // kernel) moves time by waiting; other threads wait for it.
    std::thread::id machineThread = std::this_thread::get_id();

    // Dispatcher objects share one lock and condition.
    std::mutex dispatcherMutex;
    std::condition_variable dispatcherCv;
    // Threads other than the machine's waiting in virtual mode (under dispatcherMutex).
    struct BlockedWait {
        Process* process;
        PKEVENT event;
        const Ticks* deadline;
        const std::atomic<bool>* abandon;
    };
    std::vector<BlockedWait*> blockedWaits;

    // Verifier.
    std::mutex verifierMutex;
    VerifierHandler verifierHandler;
    size_t verifierFailures = 0;

    // Debug log.
    mutable std::mutex logMutex;
    std::vector<std::string> debugLog;

    // Pool.
    mutable std::mutex poolMutex;
    NonPagedArena arena;
    std::unordered_map<void*, PoolBlock> pool;
    std::function<bool(ULONG, SIZE_T)> poolFailure;
    std::atomic<int> failUserMappings{0};
    mutable std::mutex lowResourcesMutex;
    std::optional<LowResources> lowResources;
    LowResourcesCounts lowResourcesCounts;
    std::mt19937 lowResourcesRandom;

    // Objects, IRPs, MDLs.
    mutable std::recursive_mutex objectMutex;
    std::unordered_map<void*, ObjectHeader> objects;
    std::unordered_map<PIRP, IrpRecord> irps;
    std::unordered_map<PDEVICE_OBJECT, DeviceRecord> devices;
    std::map<std::u16string, PDEVICE_OBJECT> deviceNames;
    uint32_t nextAutoDeviceName = 1;
    std::deque<PIRP> freedIrps;  // quarantine: a freed IRP's memory stays reserved
    std::set<PMDL> mdls;
    std::unordered_map<PIO_REMOVE_LOCK, RemoveLockRecord> removeLocks;
    std::unordered_map<PEX_RUNDOWN_REF, KEVENT*> rundownWaiters;  // one waiter per rundown

    // What TouchesKernelMemory answers from: updated in the same critical
    // section that adds or removes a pool block, device, IRP, MDL, object or
    // driver object, so that it always agrees with those records.
    KernelRangeIndex kernelRanges;

    // Set timers, by timer: the clock callback of the next expiry and the
    // driver that set it. A reset or cancel bumps the generation, so a
    // callback already under way for the old setting does nothing.
    struct TimerRecord {
        TimerId clockId = 0;
        uint64_t generation = 0;
        PDRIVER_OBJECT driver = nullptr;
    };
    std::mutex timerMutex;
    std::unordered_map<PKTIMER, TimerRecord> timers;
    uint64_t timerGenerations = 0;
    std::atomic<int> dpcsRunning{0};
    std::unordered_map<PIO_WORKITEM, std::shared_ptr<WorkItemRecord>> workItems;
    KSPIN_LOCK cancelLock = 0;

    // Drivers.
    std::vector<std::unique_ptr<DriverRecord>> drivers;
    UCHAR wdmMajor, wdmMinor;

    // Device interfaces.
    mutable std::mutex interfaceMutex;
    std::vector<DeviceInterfaceInfo> interfaces;
    std::map<int, InterfaceListener> interfaceListeners;
    int nextListener = 1;

    // Processes.
    std::vector<std::unique_ptr<Process>> processes;
    std::vector<std::unique_ptr<Process>> endedProcesses;  // kept while referenced objects may point at them
    uint32_t nextProcessId = 100;
    std::unordered_map<HANDLE, std::string> kernelKeyHandles;  // registry keys opened by drivers
    uintptr_t nextKernelHandle = 0x80000004;

    class Registry registry;
    std::unique_ptr<PnpManager> pnp;
    std::unique_ptr<PowerManager> power;

    // System worker: runs work items and the managers' deferred work. Virtual
    // mode: clock callbacks due at once, run by whoever advances the clock.
    // Real time: a worker thread of its own, so that work that waits does not
    // hold up the timer thread.
    std::mutex workMutex;
    std::condition_variable workCv;
    std::condition_variable workIdle;  // the queue is empty and nothing runs
    std::deque<std::function<void()>> workQueue;
    bool workStopping = false;
    bool workRunning = false;
    std::thread worker;
    void QueueSystemWork(std::function<void()> work);
    // Runs (virtual mode) or waits for (real time) the work queued so far.
    void DrainSystemWork();
    void StopSystemWorker();

    // Helpers.
    void Fail(const std::string& rule, const std::string& detail) { self.ReportVerifierFailure(rule, detail); }
    void* AllocatePool(bool nonPaged, SIZE_T bytes, ULONG tag, bool zero);
    // Whether the low resources simulation fails this allocation of the
    // running driver (tag 0: an IRP, MDL or work item).
    bool LowResourcesFail(ULONG tag);
    void FreePool(void* block, ULONG tag, bool checkTag);
    PoolBlock* FindPool(const void* block);
    // A live pool block other than `own` on the pages of [start, end); null if none.
    // Called with poolMutex held.
    const void* OtherBlockOnPages(uintptr_t start, uintptr_t end, const void* own) const;
    // Records a kernel object (with its range) under objectMutex.
    void InsertObject(void* object, ObjectHeader header);
    // A driver object and its extension become, or stop being, kernel memory.
    void IndexDriverObject(PDRIVER_OBJECT driver, bool live);
    DriverRecord* FindDriver(PDRIVER_OBJECT driver);
    DriverRecord* FindDriverForHardwareId(const std::u16string& id);
    PDRIVER_OBJECT LoadDriver(DriverRecord& record, NTSTATUS* status);
    void UnloadDriverIfUnused(PDRIVER_OBJECT driver);
    void ReleaseDeviceObject(PDEVICE_OBJECT device);
    PDRIVER_OBJECT NewDriverObject(const std::string& name);
    // Allocates pool that belongs to the system rather than the running driver.
    void* AllocateSystemPool(SIZE_T bytes, ULONG tag);
    PIRP AllocateIrp(CCHAR stackSize, IrpKind kind);
    IrpRecord* FindIrp(PIRP irp);
    void PublishInterface(InterfaceEvent event, const DeviceInterfaceInfo& info);
    void DisableInterfacesOf(const std::string& instanceId);
    std::string InstanceIdOf(PDEVICE_OBJECT pdo);
    // Waits for an event in the calling thread; pumps the virtual clock.
    NTSTATUS WaitForEvent(PKEVENT event, const Ticks* deadline, const char* caller,
                          const std::atomic<bool>* abandon = nullptr);
    void RequireIrqlAtMost(KIRQL level, const char* function, const char* ruleName);
};

struct UserMapping {
    size_t bytes = 0;
    PMDL mdl = nullptr;
    void* poolBlock = nullptr;
};
// Takes a process's view of kernel pages away (in its own OS process or another).
void ReleaseUserView(Process& process, void* view, size_t bytes);

struct FileRecord {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;  // referenced
    DeviceNode* node = nullptr;
    std::vector<std::shared_ptr<PendingUserIo>> outstanding;
    bool closing = false;
};

struct Process::Impl {
    struct Entry {
        PKEVENT event = nullptr;
        std::shared_ptr<FileRecord> file;
        ACCESS_MASK access = 0;  // granted when the handle was made
    };
    mutable std::mutex mutex;
    std::map<HANDLE, Entry> handles;
    uintptr_t nextHandle = 4;
    std::map<uintptr_t, size_t> ranges;  // start -> bytes
    std::map<void*, size_t> allocations;
    std::map<void*, UserMapping> mappings;

    HANDLE Insert(Entry entry)
    {
        std::lock_guard lock(mutex);
        HANDLE handle = reinterpret_cast<HANDLE>(nextHandle);
        nextHandle += 4;
        handles[handle] = std::move(entry);
        return handle;
    }
    bool Find(HANDLE handle, Entry* entry) const
    {
        std::lock_guard lock(mutex);
        auto it = handles.find(handle);
        if (it == handles.end()) return false;
        *entry = it->second;
        return true;
    }
};

// IoCancelIrp's work; `live` (asked under the object lock) says whether the IRP may still be touched.
BOOLEAN CancelIrp(Kernel::Impl& k, PIRP irp, const std::function<bool()>& live);
// Completion handling shared by the I/O manager and its clients.
void CompleteAtTop(Kernel::Impl& k, PIRP irp, IrpRecord& record);
// Sends a manager-built IRP to `device` and waits for it (PASSIVE_LEVEL).
NTSTATUS SendAndWait(Kernel::Impl& k, PDEVICE_OBJECT device, PIRP irp);
// Creates a manager IRP whose completion at the top runs `onTop` and frees it.
PIRP AllocateManagerIrp(Kernel::Impl& k, CCHAR stackSize, std::function<void(PIRP)> onTop);

std::string Hex(uint64_t value);
std::string TagName(ULONG tag);

}  // namespace km
