// Processes, handles, errors, events, threads, time, local memory and the
// debugger output of the user-mode model.
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/um/runtime.h"

namespace um {

namespace {

// Shared by every thread: the attached link, the process made lazily for threads outside any
// ProcessScope, and the next process id. The default process and each CreateProcess take the next
// id from 100 upward, so the first two get 100 and 101.
struct Runtime {
    std::mutex mutex;
    Link* link = nullptr;
    std::unique_ptr<Process> defaultProcess;
    std::vector<Process*> processes;  // live, made by CreateProcess
    uint32_t nextId = 100;
};

// The runtime is made on the first call and never freed.
Runtime& R()
{
    static Runtime* runtime = new Runtime;  // outlives every static that may end a process
    return *runtime;
}

// The process this thread acts in, set and restored by ProcessScope. Null makes CurrentProcess
// fall back to the default process.
thread_local Process* t_process = nullptr;
// Kept per thread, as Win32 keeps the last error per thread.
thread_local DWORD t_lastError = 0;
// Thread ids are handed out in steps of 4 from 1000: 1000, 1004, 1008 and so on. CreateThread and
// GetCurrentThreadId share this counter, so ids never collide between the two.
std::atomic<DWORD> g_nextThreadId{1000};
thread_local DWORD t_threadId = 0;
// Set only on threads CreateThread started, to their owning process; StartedIn compares against
// it.
thread_local Process* t_startedIn = nullptr;

// Forwards the link's interface arrival/removal and power events to the broadcast functions. A
// null link subscribes nothing.
void Subscribe(Link* link)
{
    if (link == nullptr) return;
    LinkEvents events;
    events.interfaceChanged = [](bool arrival, const InterfaceRecord& record) {
        BroadcastInterfaceChange(arrival, record);
    };
    events.systemPower = [](bool resumed) { BroadcastPower(resumed); };
    link->Subscribe(std::move(events));
}

// The default process is moved out under the runtime mutex, so teardown runs without that lock
// held. Windows go first, then modules, then handles; the unique_ptr frees it at the end of the
// scope. The next CurrentProcess makes a fresh default with whatever link is then attached.
void EndDefaultProcess()
{
    std::unique_ptr<Process> process;
    {
        std::lock_guard lock(R().mutex);
        process = std::move(R().defaultProcess);
    }
    if (process) {
        DestroyWindowsOf(*process);
        DetachModulesOf(*process);
        process->CloseAll();
    }
}

}  // namespace

// A kernel-side process exists only when a link is given. The idle probe lets the kernel side ask
// whether this process's completion ports are quiet, through PortsQuiet.
Process::Process(uint32_t id_, std::string name_, Link* link_) : id(id_), name(std::move(name_)), link(link_)
{
    if (link != nullptr) kernel = link->CreateProcess(name);
    if (kernel) kernel->SetIdleProbe([this] { return PortsQuiet(*this); });
}

// The kernel side is ended in the body, before the remaining members are destroyed.
Process::~Process()
{
    kernel.reset();
}

// Handle values come from nextHandle in steps of 4 and are never handed out again within the
// process. Kernel handles are told apart by IsKernelHandle, which needs a value below
// kUserHandleBase.
HANDLE Process::Insert(std::shared_ptr<Object> object)
{
    std::lock_guard lock(mutex);
    uintptr_t value = nextHandle;
    nextHandle += 4;
    objects[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value);
}

// Returns a shared_ptr, so the object stays alive for the caller even if another thread closes the
// handle right after the lock is released.
std::shared_ptr<Object> Process::Find(HANDLE handle)
{
    std::lock_guard lock(mutex);
    auto it = objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == objects.end() ? nullptr : it->second;
}

// Hands the object back instead of closing it, so CloseHandle can call OnClose outside the table
// lock.
std::shared_ptr<Object> Process::Remove(HANDLE handle)
{
    std::lock_guard lock(mutex);
    auto it = objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == objects.end()) return nullptr;
    auto object = std::move(it->second);
    objects.erase(it);
    return object;
}

// Only a process with a kernel side has kernel handles: nonzero values below kUserHandleBase.
// Without a kernel side, every value is looked up in the local table.
bool Process::IsKernelHandle(HANDLE handle) const
{
    auto value = reinterpret_cast<uintptr_t>(handle);
    return kernel != nullptr && value != 0 && value < kUserHandleBase;
}

// Handle values are copied first because CloseHandle takes the process mutex itself. The
// ProcessScope makes CurrentProcess inside CloseHandle resolve to this process, whichever thread
// ends it. Entries in files are kernel handles, so they go through the kernel Close.
void Process::CloseAll()
{
    std::vector<uintptr_t> handles;
    {
        std::lock_guard lock(mutex);
        for (auto& [value, object] : objects) handles.push_back(value);
        for (auto& [value, file] : files) handles.push_back(value);
    }
    ProcessScope scope(*this);
    for (uintptr_t value : handles) ::CloseHandle(reinterpret_cast<HANDLE>(value));
    // Kernel events are known to the kernel side only; ending its process closes them.
    kernel.reset();
}

// Kernel handles and HANDLE values are the same number, converted both ways without change.
KernelHandle ToKernel(HANDLE handle)
{
    return static_cast<KernelHandle>(reinterpret_cast<uintptr_t>(handle));
}

HANDLE FromKernel(KernelHandle handle)
{
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
}

// A packet posted after the port closed is dropped silently. The waiter is notified after the lock
// is released, so it can take the mutex at once.
void Port::Post(const CompletionPacket& packet)
{
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        packets.push_back(packet);
    }
    ready.notify_one();
}

// Packets not yet taken are discarded. Every waiter is woken so each sees closed and returns.
void Port::OnClose()
{
    {
        std::lock_guard lock(mutex);
        closed = true;
        packets.clear();
    }
    ready.notify_all();
}

// Maps kernel status codes to Win32 errors. Any status not listed becomes ERROR_MR_MID_NOT_FOUND.
// Several statuses share one error, e.g. both no-such-device and name-not-found give
// ERROR_FILE_NOT_FOUND.
DWORD ErrorFromStatus(Status status)
{
    switch (static_cast<uint32_t>(status)) {
    case 0x00000000: return ERROR_SUCCESS;
    case 0x00000103: return ERROR_IO_PENDING;
    case 0x80000005: return ERROR_MORE_DATA;            // STATUS_BUFFER_OVERFLOW
    case 0x80000011: return ERROR_BUSY;                 // STATUS_DEVICE_BUSY
    case 0xC0000001: return ERROR_GEN_FAILURE;          // STATUS_UNSUCCESSFUL
    case 0xC0000005: return ERROR_NOACCESS;             // STATUS_ACCESS_VIOLATION
    case 0xC0000008: return ERROR_INVALID_HANDLE;       // STATUS_INVALID_HANDLE
    case 0xC000000D: return ERROR_INVALID_PARAMETER;    // STATUS_INVALID_PARAMETER
    case 0xC000000E: return ERROR_FILE_NOT_FOUND;       // STATUS_NO_SUCH_DEVICE
    case 0xC0000010: return ERROR_INVALID_FUNCTION;     // STATUS_INVALID_DEVICE_REQUEST
    case 0xC0000017: return ERROR_NOT_ENOUGH_MEMORY;    // STATUS_NO_MEMORY
    case 0xC0000022: return ERROR_ACCESS_DENIED;        // STATUS_ACCESS_DENIED
    case 0xC0000023: return ERROR_INSUFFICIENT_BUFFER;  // STATUS_BUFFER_TOO_SMALL
    case 0xC0000034: return ERROR_FILE_NOT_FOUND;       // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC0000056: return ERROR_ACCESS_DENIED;        // STATUS_DELETE_PENDING
    case 0xC000009A: return ERROR_NO_SYSTEM_RESOURCES;  // STATUS_INSUFFICIENT_RESOURCES
    case 0xC000009D: return ERROR_DEVICE_NOT_CONNECTED; // STATUS_DEVICE_NOT_CONNECTED
    case 0xC00000A3: return ERROR_NOT_READY;            // STATUS_DEVICE_NOT_READY
    case 0xC00000B0: return ERROR_PIPE_NOT_CONNECTED;   // STATUS_PIPE_DISCONNECTED
    case 0xC00000B1: return ERROR_NO_DATA;              // STATUS_PIPE_CLOSING
    case 0xC00000B2: return ERROR_PIPE_CONNECTED;       // STATUS_PIPE_CONNECTED
    case 0xC00000B3: return ERROR_PIPE_LISTENING;       // STATUS_PIPE_LISTENING
    case 0xC00000BB: return ERROR_NOT_SUPPORTED;        // STATUS_NOT_SUPPORTED
    case 0xC0000120: return ERROR_OPERATION_ABORTED;    // STATUS_CANCELLED
    case 0xC0000225: return ERROR_NOT_FOUND;            // STATUS_NOT_FOUND
    case 0xC000014B: return ERROR_BROKEN_PIPE;          // STATUS_PIPE_BROKEN
    default: return ERROR_MR_MID_NOT_FOUND;
    }
}

// Attaching the link already attached does nothing. Otherwise the default process, built against
// the old link, is ended, the old link is unsubscribed, and the new one is stored and subscribed.
// Processes from CreateProcess keep the link they were made with.
void AttachLink(Link* link)
{
    Link* previous;
    {
        std::lock_guard lock(R().mutex);
        previous = R().link;
    }
    if (previous == link) return;
    EndDefaultProcess();
    if (previous != nullptr) previous->Unsubscribe();
    {
        std::lock_guard lock(R().mutex);
        R().link = link;
    }
    Subscribe(link);
}

Link* AttachedLink()
{
    std::lock_guard lock(R().mutex);
    return R().link;
}

// The id and link are read under the lock, but the Process is built outside it because its
// constructor calls into the link. The process lives on the heap until EndProcess deletes it.
Process& CreateProcess(const std::string& name)
{
    Link* link;
    uint32_t id;
    {
        std::lock_guard lock(R().mutex);
        link = R().link;
        id = R().nextId++;
    }
    auto* process = new Process(id, name, link);
    std::lock_guard lock(R().mutex);
    R().processes.push_back(process);
    return *process;
}

// True only on a thread CreateThread started in this process; a ProcessScope alone does not count.
bool StartedIn(const Process& process)
{
    return t_startedIn == &process;
}

// The process is first taken off the live list, then windows, modules and handles are torn down in
// that order before it is deleted. The calling thread's t_process is cleared if it pointed here,
// so its next CurrentProcess does not reach freed memory.
void EndProcess(Process& process)
{
    {
        std::lock_guard lock(R().mutex);
        auto& list = R().processes;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == &process) {
                list.erase(it);
                break;
            }
        }
    }
    DestroyWindowsOf(process);
    DetachModulesOf(process);
    process.CloseAll();
    if (t_process == &process) t_process = nullptr;
    delete &process;
}

// The default process is made lazily, with the link attached at that moment.
Process& CurrentProcess()
{
    if (t_process != nullptr) return *t_process;
    std::lock_guard lock(R().mutex);
    if (!R().defaultProcess) R().defaultProcess = std::make_unique<Process>(R().nextId++, "default", R().link);
    return *R().defaultProcess;
}

uint32_t ProcessId(const Process& process)
{
    return process.id;
}

// Saves the previous process, so nested scopes restore in order.
ProcessScope::ProcessScope(Process& process) : previous_(t_process)
{
    t_process = &process;
}

ProcessScope::~ProcessScope()
{
    t_process = previous_;
}

// Returns a copy, taken under the lock, of the strings OutputDebugStringA recorded.
std::vector<std::string> DebugOutput(Process& process)
{
    std::lock_guard lock(process.mutex);
    return process.debugOutput;
}

void ClearDebugOutput(Process& process)
{
    std::lock_guard lock(process.mutex);
    process.debugOutput.clear();
}

// Counts local objects plus kernel file handles, the same two maps CloseAll walks.
size_t HandleCount(Process& process)
{
    std::lock_guard lock(process.mutex);
    return process.objects.size() + process.files.size();
}

}  // namespace um

using um::CurrentProcess;

DWORD GetLastError()
{
    return um::t_lastError;
}

void SetLastError(DWORD error)
{
    um::t_lastError = error;
}

// For a kernel handle, the files entry is dropped before the kernel Close, and a failing status is
// translated into the last error. For a local handle, the object leaves the table before OnClose
// runs. A second close of the same value therefore fails with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE hObject)
{
    auto& process = CurrentProcess();
    auto value = reinterpret_cast<uintptr_t>(hObject);
    if (process.IsKernelHandle(hObject)) {
        {
            std::lock_guard lock(process.mutex);
            process.files.erase(value);
        }
        um::Status status = process.kernel->Close(um::ToKernel(hObject));
        if (status != um::kStatusSuccess) {
            SetLastError(um::ErrorFromStatus(status));
            return FALSE;
        }
        return TRUE;
    }
    auto object = process.Remove(hObject);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->OnClose();
    return TRUE;
}

// ---- events ---------------------------------------------------------------------

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    if (lpName != nullptr) {
        // Named events would be shared between processes; nothing here uses them.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto& process = CurrentProcess();
    // With a kernel side, the event lives in the kernel, so a driver can signal it. A zero handle
    // means the kernel could not make one.
    if (process.kernel) {
        um::KernelHandle handle = process.kernel->CreateEvent(bManualReset != FALSE, bInitialState != FALSE);
        if (handle == 0) {
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return nullptr;
        }
        return um::FromKernel(handle);
    }
    // Without a kernel side, the event is a local object waited on through its condition variable.
    auto event = std::make_shared<um::LocalEvent>();
    event->manualReset = bManualReset != FALSE;
    event->signalled = bInitialState != FALSE;
    return process.Insert(event);
}

namespace {

// Sets or clears an event, a kernel one (made for a driver to signal) or
// one of this process.
BOOL SignalEvent(HANDLE handle, bool signalled)
{
    // A kernel set or reset that fails means the handle is not a kernel event. Only a set wakes
    // WaitForMultipleObjects; a reset leaves waiters alone.
    auto& process = CurrentProcess();
    if (process.IsKernelHandle(handle)) {
        const um::KernelHandle kernelHandle = um::ToKernel(handle);
        if (!(signalled ? process.kernel->SetEvent(kernelHandle) : process.kernel->ResetEvent(kernelHandle))) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (signalled) um::NotifyWaiters(process, handle);
        return TRUE;
    }
    auto event = process.FindAs<um::LocalEvent>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard lock(event->mutex);
        event->signalled = signalled;
    }
    // Single waiters are woken through the condition variable; waiters in WaitForMultipleObjects
    // are woken through NotifyWaiters.
    if (signalled) {
        event->changed.notify_all();
        um::NotifyWaiters(process, handle);
    }
    return TRUE;
}

}  // namespace

BOOL SetEvent(HANDLE hEvent)
{
    return SignalEvent(hEvent, true);
}

BOOL ResetEvent(HANDLE hEvent)
{
    return SignalEvent(hEvent, false);
}

namespace {
// INFINITE waits without a time-out and so always returns true. Otherwise the result is the
// predicate's value when the wait ends, false on a time-out.
template <typename Predicate>
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD milliseconds, Predicate done)
{
    if (milliseconds == INFINITE) {
        cv.wait(lock, done);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
}
}  // namespace

// The time-out is first stretched to the next timer tick by TimerTimeout. A kernel handle must be
// an event. A local event, a thread or a process is waited on by its own condition. Anything else
// fails with ERROR_INVALID_HANDLE.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    auto& process = CurrentProcess();
    dwMilliseconds = um::TimerTimeout(process, dwMilliseconds);
    if (process.IsKernelHandle(hHandle)) {
        if (!process.kernel->IsEvent(um::ToKernel(hHandle))) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // The kernel wait takes -1 for no time-out.
        int64_t timeout = dwMilliseconds == INFINITE ? -1 : static_cast<int64_t>(dwMilliseconds);
        return process.kernel->Wait(um::ToKernel(hHandle), timeout) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    auto object = process.Find(hHandle);
    if (auto event = std::dynamic_pointer_cast<um::LocalEvent>(object)) {
        std::unique_lock lock(event->mutex);
        if (!WaitFor(lock, event->changed, dwMilliseconds, [&] { return event->signalled; })) return WAIT_TIMEOUT;
        // An auto-reset event is cleared under the same lock that saw it signalled, so only one
        // waiter consumes each set.
        if (!event->manualReset) event->signalled = false;
        return WAIT_OBJECT_0;
    }
    if (auto thread = std::dynamic_pointer_cast<um::Thread>(object)) {
        std::unique_lock lock(thread->mutex);
        if (thread->running && um::UnderLoaderLock()) {
            // A thread's exit takes the loader lock the waiter holds: on
            // Windows this wait never ends.
            std::fprintf(stderr, "verifier: DllMain waits for a running thread under the loader lock\n");
            std::abort();
        }
        return WaitFor(lock, thread->ended, dwMilliseconds, [&] { return !thread->running; }) ? WAIT_OBJECT_0
                                                                                              : WAIT_TIMEOUT;
    }
    // WaitProcess reports through isProcess whether the object was a process. That separates a
    // process's time-out from an object that cannot be waited on at all.
    bool isProcess = false;
    if (object && um::WaitProcess(*object, dwMilliseconds, &isProcess)) return WAIT_OBJECT_0;
    if (isProcess) return WAIT_TIMEOUT;
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

namespace um {
namespace {
// A thread in WaitForMultipleObjects, listed while it waits.
struct MultipleWait {
    // handles points into the caller's array and is read only while this wait is on the list.
    Process* process;
    const HANDLE* handles;
    DWORD count;
    bool woken = false;  // under WaitList::mutex
    std::condition_variable changed;
};
// Lists every thread inside WaitForMultipleObjects; the list is made once and never freed.
struct WaitList {
    std::mutex mutex;
    std::vector<MultipleWait*> waits;
};
WaitList& Waits()
{
    static WaitList* list = new WaitList;
    return *list;
}
}  // namespace

// Wakes only waits of the same process that include this handle. woken is set under the list
// mutex, so a wake that comes between a wait's poll and its sleep is not lost.
void NotifyWaiters(Process& process, HANDLE handle)
{
    std::lock_guard lock(Waits().mutex);
    for (MultipleWait* wait : Waits().waits) {
        if (wait->process != &process || std::find(wait->handles, wait->handles + wait->count, handle) ==
                                             wait->handles + wait->count) {
            continue;
        }
        wait->woken = true;
        wait->changed.notify_one();
    }
}
}  // namespace um

// Rejects a null array, a count of 0 or above MAXIMUM_WAIT_OBJECTS, any handle given twice, and
// wait-all. Each round polls the handles in order with a zero time-out. The lowest signalled index
// wins, and any WAIT_FAILED ends the whole wait with WAIT_FAILED.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    if (lpHandles == nullptr || nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    for (DWORD i = 0; i < nCount; ++i) {
        for (DWORD j = i + 1; j < nCount; ++j) {
            if (lpHandles[i] == lpHandles[j]) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
        }
    }
    if (bWaitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    // The time-out runs on the machine's clock, as a wait on one kernel event does.
    auto& process = CurrentProcess();
    dwMilliseconds = um::TimerTimeout(process, dwMilliseconds);
    // TimerNow counts 100 ns ticks; dividing by 10,000 gives milliseconds.
    auto now = [&] { return um::TimerNow(process) / 10'000; };
    const uint64_t deadline = dwMilliseconds == INFINITE ? UINT64_MAX : now() + dwMilliseconds;
    // An event user mode sets among the handles wakes the wait at once; one a
    // driver sets, or a thread that ends, is seen at the next look, which
    // comes sooner the more recently the wait began or woke.
    um::MultipleWait wait{&process, lpHandles, nCount};
    // Registered before the first poll, so a set during that poll already marks this wait woken.
    auto& list = um::Waits();
    {
        std::lock_guard lock(list.mutex);
        list.waits.push_back(&wait);
    }
    auto slice = std::chrono::milliseconds(1);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        {
            std::lock_guard lock(list.mutex);
            // Cleared before polling. A set that arrives while the handles are being polled leaves
            // woken true, so the following wait_for returns at once.
            wait.woken = false;
        }
        bool done = false;
        for (DWORD i = 0; i < nCount && !done; ++i) {
            const DWORD one = WaitForSingleObject(lpHandles[i], 0);
            if (one == WAIT_OBJECT_0 || one == WAIT_FAILED) {
                result = one == WAIT_FAILED ? WAIT_FAILED : WAIT_OBJECT_0 + i;
                done = true;
            }
        }
        // A zero time-out polls exactly once.
        if (done || dwMilliseconds == 0 || now() >= deadline) break;
        std::unique_lock lock(list.mutex);
        // The sleep between polls doubles while nothing wakes it: 1, 2, 4, 8, 16, 32, 64, then 100
        // ms at most. A wake resets it to 1 ms.
        if (wait.changed.wait_for(lock, slice, [&] { return wait.woken; })) {
            slice = std::chrono::milliseconds(1);
        } else {
            slice = std::min<std::chrono::milliseconds>(slice * 2, std::chrono::milliseconds(100));
        }
    }
    {
        std::lock_guard lock(list.mutex);
        list.waits.erase(std::find(list.waits.begin(), list.waits.end(), &wait));
    }
    return result;
}

// Zero only yields. Any other duration is first rounded to the timer tick by TimerTimeout.
void Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(um::TimerTimeout(CurrentProcess(), dwMilliseconds)));
}

// ---- threads ------------------------------------------------------------------------

namespace {
// The pseudo handle GetCurrentThread returns; priority calls on it reach the
// calling thread's record.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
// This thread's record. For threads CreateThread did not make, ThreadOf creates it on first use.
thread_local std::shared_ptr<um::Thread> t_thread;
// Where FreeLibraryAndExitThread leaves a thread's code for: the start of CreateThread's thread.
thread_local sigjmp_buf* t_exitJump = nullptr;
// Carries the exit code across the siglongjmp, whose own value only tells the two returns apart.
thread_local DWORD t_exitCode = 0;
}  // namespace

// Only zero creation flags are accepted, so a thread always starts running at once. The thread's
// mutex stays held until this function returns, so the new thread cannot record its end before
// native is stored. The shared counter keeps threadsRunning valid for the thread even if its
// process ends first.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (lpStartAddress == nullptr || dwCreationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& process = CurrentProcess();
    auto thread = std::make_shared<um::Thread>();
    thread->id = um::g_nextThreadId.fetch_add(4);
    um::Process* owner = &process;
    std::lock_guard lock(thread->mutex);  // the thread's end waits for its native handle
    std::shared_ptr<std::atomic<int>> running = owner->threadsRunning;
    running->fetch_add(1);
    std::thread native([owner, running, thread, lpStartAddress, lpParameter] {
        um::ProcessScope scope(*owner);
        um::t_threadId = thread->id;
        um::t_startedIn = owner;
        t_thread = thread;
        sigjmp_buf exitJump;
        DWORD code;
        // sigsetjmp returns 0 on the first pass, which runs the start routine. It returns again,
        // nonzero, when FreeLibraryAndExitThread jumps back here. A mask argument of 0 means the
        // signal mask is not restored by the jump.
        if (sigsetjmp(exitJump, 0) == 0) {
            t_exitJump = &exitJump;
            code = lpStartAddress(lpParameter);
        } else {
            code = t_exitCode;  // left by FreeLibraryAndExitThread
        }
        t_exitJump = nullptr;
        {
            std::lock_guard lock(thread->mutex);
            thread->running = false;
            thread->exitCode = code;
        }
        thread->ended.notify_all();
        t_thread.reset();
        um::t_startedIn = nullptr;
        running->fetch_sub(1);
    });
    // The native handle is kept so TerminateThread can signal the thread. The thread is detached
    // because nothing joins it; waiting goes through ended.
    thread->native = native.native_handle();
    native.detach();
    if (lpThreadId) *lpThreadId = thread->id;
    return process.Insert(thread);
}

// Only threads from CreateThread have a place to jump to; any other caller aborts. The library is
// freed and the code is stored before the jump, because nothing after siglongjmp runs.
void FreeLibraryAndExitThread(HMODULE hLibModule, DWORD dwExitCode)
{
    if (t_exitJump == nullptr) {
        std::fprintf(stderr, "verifier: FreeLibraryAndExitThread on a thread CreateThread did not make\n");
        std::abort();
    }
    FreeLibrary(hLibModule);
    t_exitCode = dwExitCode;
    siglongjmp(*t_exitJump, 1);
}

namespace {
// The pseudo handle resolves to the calling thread's record. It is made lazily with the current
// thread id for threads CreateThread did not start. Other values are looked up in the process's
// table.
std::shared_ptr<um::Thread> ThreadOf(HANDLE handle)
{
    if (handle == kCurrentThread) {
        if (!t_thread) {
            t_thread = std::make_shared<um::Thread>();
            t_thread->id = GetCurrentThreadId();
        }
        return t_thread;
    }
    return CurrentProcess().FindAs<um::Thread>(handle);
}
}  // namespace

// Valid values are LOWEST through HIGHEST, TIME_CRITICAL and IDLE. An unknown handle is reported
// before a bad priority.
BOOL SetThreadPriority(HANDLE hThread, int nPriority)
{
    auto thread = ThreadOf(hThread);
    bool valid = (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST) ||
                 nPriority == THREAD_PRIORITY_TIME_CRITICAL || nPriority == THREAD_PRIORITY_IDLE;
    if (!thread || !valid) {
        SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Recorded only: the model's user threads share the host's scheduler.
    std::lock_guard lock(thread->mutex);
    thread->priority = nPriority;
    return TRUE;
}

int GetThreadPriority(HANDLE hThread)
{
    auto thread = ThreadOf(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    std::lock_guard lock(thread->mutex);
    return thread->priority;
}

// Looks up the table only, so the pseudo handle is not accepted here. A null out-pointer also
// gives ERROR_INVALID_HANDLE.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    auto thread = CurrentProcess().FindAs<um::Thread>(hThread);
    if (!thread || lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(thread->mutex);
    *lpExitCode = thread->exitCode;
    return TRUE;
}

namespace {
// The signal that stops a terminated thread: its handler never returns.
int StopSignal()
{
    // Set up once, on first use, as SIGRTMIN + 4. The handler blocks every signal while it runs
    // and pauses forever, so the thread that receives it never runs again.
    static const int signal = [] {
        const int number = SIGRTMIN + 4;
        struct sigaction action {};
        action.sa_handler = [](int) {
            for (;;) pause();
        };
        sigfillset(&action.sa_mask);
        sigaction(number, &action, nullptr);
        return number;
    }();
    return signal;
}
}  // namespace

// The last resort it is on Windows: the thread stops wherever it is, nothing
// of it unwinds, so the locks it holds stay held (a lock inside the heap or a
// condition it waits on included) and what it allocated stays allocated. Its
// exit code is set and waiters on it wake at once.
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode)
{
    // For a thread that has already ended, it returns TRUE and keeps the first exit code.
    // Otherwise it marks the thread ended and sets its code under the lock, so waiters see the
    // code as soon as they wake. A record with no native thread, such as one ThreadOf made, is
    // only marked. When a thread terminates itself, waiters are notified before the signal,
    // because the call never returns.
    auto thread = ThreadOf(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const bool self = thread == t_thread;
    {
        std::lock_guard lock(thread->mutex);
        if (!thread->running) return TRUE;  // it has ended: its exit code stays
        thread->running = false;
        thread->exitCode = dwExitCode;
        // Held lock: the thread cannot reach its own end meanwhile, so its
        // native handle is still valid.
        if (!self && thread->native != pthread_t{}) pthread_kill(thread->native, StopSignal());
    }
    thread->ended.notify_all();
    if (self) pthread_kill(pthread_self(), StopSignal());
    return TRUE;
}

HANDLE GetCurrentThread()
{
    return kCurrentThread;
}

// Threads not made by CreateThread get their id on first call, from the same counter.
DWORD GetCurrentThreadId()
{
    if (um::t_threadId == 0) um::t_threadId = um::g_nextThreadId.fetch_add(4);
    return um::t_threadId;
}

DWORD GetCurrentProcessId()
{
    return CurrentProcess().id;
}

namespace um {
namespace {
// Kernel time counts 100 ns ticks, 10,000 per millisecond.
constexpr uint64_t kTicksPerMs = 10'000;
constexpr uint64_t kDefaultTimerPeriod = 156'250;  // 15.625 ms: the timer at 64 Hz

// The period in 100 ns ticks: the first requested period, e.g. 1 ms gives 10,000 ticks, or 156,250
// when none is requested.
uint64_t TimerPeriod(Process& process)
{
    std::lock_guard lock(process.mutex);
    return process.timerPeriods.empty() ? kDefaultTimerPeriod : *process.timerPeriods.begin() * kTicksPerMs;
}
}  // namespace

// With a link, the machine's millisecond clock scaled to 100 ns ticks, so it advances in steps of
// 10,000. Without one, the host's steady clock.
uint64_t TimerNow(Process& process)
{
    if (process.link != nullptr) return process.link->NowMilliseconds() * kTicksPerMs;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
}

// Rounds a time-out up so it ends on a timer tick. With the default period and now = 1,000,000: a
// 10 ms time-out is due at 1,100,000, the next tick is 8 × 156,250 = 1,250,000, and the result is
// (250,000 + 9,999) / 10,000 = 25 ms. Zero and INFINITE pass unchanged, and results are capped at
// INFINITE − 1 so a rounded time-out never becomes infinite.
DWORD TimerTimeout(Process& process, DWORD milliseconds)
{
    if (milliseconds == 0 || milliseconds == INFINITE) return milliseconds;
    const uint64_t period = TimerPeriod(process);
    const uint64_t now = TimerNow(process);
    const uint64_t due = now + milliseconds * kTicksPerMs;
    const uint64_t tick = (due + period - 1) / period * period;
    const uint64_t rounded = (tick - now + kTicksPerMs - 1) / kTicksPerMs;
    return static_cast<DWORD>(std::min<uint64_t>(rounded, INFINITE - 1));
}
}  // namespace um

// Only periods from 1 to 15 ms are taken, and each accepted call inserts its period.
MMRESULT timeBeginPeriod(UINT uPeriod)
{
    if (uPeriod < 1 || uPeriod > 15) return TIMERR_NOCANDO;
    auto& process = CurrentProcess();
    std::lock_guard lock(process.mutex);
    process.timerPeriods.insert(uPeriod);
    return TIMERR_NOERROR;
}

// A period that was never begun returns TIMERR_NOCANDO; otherwise one matching entry is removed.
MMRESULT timeEndPeriod(UINT uPeriod)
{
    auto& process = CurrentProcess();
    std::lock_guard lock(process.mutex);
    auto found = process.timerPeriods.find(uPeriod);
    if (found == process.timerPeriods.end()) return TIMERR_NOCANDO;
    process.timerPeriods.erase(found);
    return TIMERR_NOERROR;
}

// The time of the timer's last tick.
DWORD timeGetTime()
{
    // The clock rounded down to a tick, then to milliseconds. With now = 1,100,000 and the default
    // period, that is 1,093,750 ticks, which gives 109 ms. The cast keeps the low 32 bits.
    auto& process = CurrentProcess();
    const uint64_t period = um::TimerPeriod(process);
    const uint64_t now = um::TimerNow(process);
    return static_cast<DWORD>(now / period * period / um::kTicksPerMs);
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency)
{
    if (lpFrequency == nullptr) return FALSE;
    lpFrequency->QuadPart = 10'000'000;  // the kernel model's counter: 100 ns ticks
    return TRUE;
}

// ---- critical sections ------------------------------------------------------------

namespace {
// The section's lock is a recursive_mutex kept in the DebugInfo pointer. A null section, or one
// never initialized or already deleted, aborts.
std::recursive_mutex& LockOf(LPCRITICAL_SECTION section)
{
    if (section == nullptr || section->DebugInfo == nullptr) {
        std::fprintf(stderr, "verifier: a critical section used before InitializeCriticalSection\n");
        std::abort();
    }
    return *static_cast<std::recursive_mutex*>(section->DebugInfo);
}
// The owner is recorded as the thread id stored in a HANDLE-sized field.
HANDLE OwnerToken()
{
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(GetCurrentThreadId()));
}
}  // namespace

// Zeroes the section, then allocates its lock. A LockCount of -1 marks it unowned.
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    *lpCriticalSection = {};
    lpCriticalSection->DebugInfo = new std::recursive_mutex;
    lpCriticalSection->LockCount = -1;
}

// The recursive mutex lets the owner enter again; RecursionCount counts the entries that
// LeaveCriticalSection must match.
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    LockOf(lpCriticalSection).lock();
    lpCriticalSection->OwningThread = OwnerToken();
    ++lpCriticalSection->RecursionCount;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (!LockOf(lpCriticalSection).try_lock()) return FALSE;
    lpCriticalSection->OwningThread = OwnerToken();
    ++lpCriticalSection->RecursionCount;
    return TRUE;
}

// Ownership is checked before unlocking, and a leave by another thread or a surplus leave aborts.
// The owner is cleared when the count reaches zero.
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    std::recursive_mutex& lock = LockOf(lpCriticalSection);
    if (lpCriticalSection->OwningThread != OwnerToken() || lpCriticalSection->RecursionCount <= 0) {
        std::fprintf(stderr, "verifier: LeaveCriticalSection by a thread that does not own it\n");
        std::abort();
    }
    if (--lpCriticalSection->RecursionCount == 0) lpCriticalSection->OwningThread = nullptr;
    lock.unlock();
}

// Frees the lock and zeroes the section, so any later use aborts in LockOf.
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    delete static_cast<std::recursive_mutex*>(lpCriticalSection->DebugInfo);
    *lpCriticalSection = {};
}

// ---- memory and diagnostics ------------------------------------------------------------

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    // A zero-byte request allocates one byte, so success never returns null. LMEM_ZEROINIT is the
    // only flag looked at.
    void* memory = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes == 0 ? 1 : uBytes)
                                            : std::malloc(uBytes == 0 ? 1 : uBytes);
    if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

HLOCAL LocalFree(HLOCAL hMem)
{
    // Always returns null, the success value.
    std::free(hMem);
    return nullptr;
}

void OutputDebugStringA(LPCSTR lpOutputString)
{
    // Each string is appended to the process's list, which DebugOutput and ClearDebugOutput read
    // and clear.
    if (lpOutputString == nullptr) return;
    auto& process = CurrentProcess();
    std::lock_guard lock(process.mutex);
    process.debugOutput.emplace_back(lpOutputString);
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName)
{
    // Only the null name, meaning the program itself, is known; any named module fails with
    // ERROR_FILE_NOT_FOUND.
    if (lpModuleName != nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // The program's image base, as a 64-bit executable is usually loaded.
    return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x140000000));
}
