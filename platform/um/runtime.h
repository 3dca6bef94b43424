// Internal state of the user-mode model: processes, their handle tables and
// the objects only user mode knows (ports, threads, keys, interface lists,
// events of a process without a machine). Kernel objects (files, events of a
// process with a machine) live on the link's side and keep its handle values,
// which stay below kUserHandleBase; user-mode objects get handles above it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/um/link.h"
#include "platform/um/model.h"
#include "platform/um/win32.h"

namespace um {

inline constexpr uintptr_t kUserHandleBase = 0x10000000;

struct Object {
    virtual ~Object() = default;
    // The handle closes (the object may live on in other references).
    virtual void OnClose() {}
};

struct CompletionPacket {
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
    DWORD error;  // 0 when the I/O succeeded
};

// An I/O completion port. Closing its handle wakes every waiter without a packet.
struct Port : Object {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<CompletionPacket> packets;
    bool closed = false;
    size_t waiters = 0;
    size_t handling = 0;  // threads that took a packet and have not come back to wait
    void Post(const CompletionPacket& packet);
    void OnClose() override;
};

// Called once a completed request's packet is queued (port_idle.cpp).
void AfterPost(Port& port);
// No port of the process has a packet a waiting thread has yet to take, and
// no thread is still handling one it took (port_idle.cpp).
bool PortsQuiet(Process& process);
// GetQueuedCompletionStatus, with `port.mutex` held: the calling thread
// counts as waiting on `port` again, so what it took before is handled (when
// that came from another port, the caller passes it to Handled unlocked);
// then it takes a packet.
std::shared_ptr<Port> BackToWait(Port& port);
void Handled(Port& port);
void Took(const std::shared_ptr<Port>& port);

// An event of a process without a machine (no kernel side to hold it).
struct LocalEvent : Object {
    std::mutex mutex;
    std::condition_variable changed;
    bool manualReset = false;
    bool signalled = false;
};

struct Thread : Object {
    std::mutex mutex;
    std::condition_variable ended;
    pthread_t native{};  // set before the handle is given out; valid while running
    bool running = true;
    DWORD exitCode = STILL_ACTIVE;
    int priority = THREAD_PRIORITY_NORMAL;
    DWORD id = 0;
};

struct RegistryKey : Object {
    std::string path;  // "HKLM\..." or "HKCU\..."
};

struct InterfaceList : Object {
    std::vector<InterfaceRecord> records;
};

// What user mode keeps of a kernel file handle.
struct FileState {
    bool overlapped = false;
    std::shared_ptr<Port> port;
    ULONG_PTR key = 0;
};

class Process {
  public:
    Process(uint32_t id, std::string name, Link* link);
    ~Process();

    uint32_t id;
    std::string name;
    Link* link;                          // the machine the process was made on, or null
    std::unique_ptr<LinkProcess> kernel;  // its kernel side, null without a machine

    HANDLE Insert(std::shared_ptr<Object> object);
    std::shared_ptr<Object> Find(HANDLE handle);
    template <typename T>
    std::shared_ptr<T> FindAs(HANDLE handle)
    {
        return std::dynamic_pointer_cast<T>(Find(handle));
    }
    std::shared_ptr<Object> Remove(HANDLE handle);
    bool IsKernelHandle(HANDLE handle) const;
    // Closes every handle as process exit does.
    void CloseAll();

    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<Object>> objects;
    uintptr_t nextHandle = kUserHandleBase;
    std::map<uintptr_t, FileState> files;  // kernel file handles
    std::vector<std::string> debugOutput;
    UserIdentity user{kInteractiveUserSid};  // under mutex
    std::multiset<UINT> timerPeriods;         // under mutex: timeBeginPeriod's, not yet ended
    // Threads CreateThread started that have not returned yet (shared with
    // them: a thread may outlive the process's record).
    std::shared_ptr<std::atomic<int>> threadsRunning = std::make_shared<std::atomic<int>>(0);
};

// The clock timeGetTime and the time-outs of waits run on (the machine's,
// or the steady clock without one), in 100 ns units.
uint64_t TimerNow(Process& process);
// A time-out as the system timer serves it: it ends on the first tick of the
// process's timer period at or after `milliseconds`. INFINITE and 0 stay.
DWORD TimerTimeout(Process& process, DWORD milliseconds);

// The SIDs of the process's token (security.cpp).
std::vector<std::string> TokenSids(Process& process);
// User mode of `process` set the event `handle`: a thread of the process
// waiting for it in WaitForMultipleObjects looks at its handles again (an
// event a driver sets is seen at its next look).
void NotifyWaiters(Process& process, HANDLE handle);

KernelHandle ToKernel(HANDLE handle);
HANDLE FromKernel(KernelHandle handle);

// Whether the calling thread is one CreateThread started in `process`.
bool StartedIn(const Process& process);
// Modules the process loaded; DllMain detach for each at process end. Windows
// ends the process's other threads first and never unmaps a module under
// one; threads of the model cannot be ended, so while any still runs the
// modules' code stays mapped (unloaded with the OS process).
void DetachModulesOf(Process& process);
// Whether this thread runs a DllMain, where Windows holds the loader lock.
bool UnderLoaderLock();

// A process started by ShellExecuteExW: false on time-out or when `object` is none.
bool WaitProcess(Object& object, DWORD milliseconds, bool* isProcess);

// Named pipes: "\\.\pipe\" names, opened by CreateFileA with the access and
// flags it was given.
bool IsPipeName(const char* name);
HANDLE OpenPipeClient(Process& process, const char* name, DWORD access = GENERIC_READ | GENERIC_WRITE,
                      DWORD flags = 0);
// CancelIoEx on a pipe handle: cancels its pending operation started with
// `overlapped` (all when null); FALSE with ERROR_NOT_FOUND when none.
BOOL CancelPipeIo(HANDLE handle, LPOVERLAPPED overlapped);

// Win32 error of an NTSTATUS, as RtlNtStatusToDosError gives it.
DWORD ErrorFromStatus(Status status);

// The windows side: called by the runtime when the machine reports a change.
void BroadcastInterfaceChange(bool arrival, const InterfaceRecord& record);
void BroadcastPower(bool resumed);
void DestroyWindowsOf(Process& process);

}  // namespace um
