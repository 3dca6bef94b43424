// Device files, synchronous and overlapped device control, and completion
// ports, with Windows' results: an overlapped request that does not finish at
// once returns FALSE with ERROR_IO_PENDING; one that finishes at once returns
// its result and, when it succeeded, still queues its completion packet; a
// request that fails at once queues nothing.
#include <cstring>

#include "platform/um/runtime.h"

using um::CurrentProcess;

namespace {

// "\\?\X" and "\\.\X" name the object manager's "\??\X".
bool KernelPath(const char* name, std::string* path)
{
    if (std::strncmp(name, "\\\\?\\", 4) != 0 && std::strncmp(name, "\\\\.\\", 4) != 0) return false;
    *path = std::string("\\??\\") + (name + 4);
    return true;
}

// Every read and write of an OVERLAPPED's Internal and InternalHigh in this file goes through this
// wrapper. The caller's thread and the completion callback's thread can touch those plain words at
// the same time.
template <typename T>
std::atomic_ref<T> Shared(T& word)
{
    return std::atomic_ref<T>(word);
}

// Where the completion of one overlapped request goes.
struct OverlappedCall {
    // Guards the race between ControlAsync's callback and the caller's check after ControlAsync
    // returns. Whichever of them takes the lock second decides who finishes the request.
    std::mutex mutex;
    bool returned = false;   // DeviceIoControl has returned FALSE with ERROR_IO_PENDING
    bool completed = false;  // the completion ran
    um::Status status = 0;
    uint64_t information = 0;
};

// Finish stores Internal while holding this lock, and GetOverlappedResult checks its predicate
// under the same lock. So a completion cannot slip in between that check and the sleep on
// g_overlappedDone.
std::mutex g_overlappedMutex;
std::condition_variable g_overlappedDone;

// An event handle with its low bit set keeps the completion off the file's
// port: the caller waits on the event instead.
HANDLE EventOf(const OVERLAPPED* overlapped)
{
    // Clears the low marker bit, so the real event handle is what gets set, reset or waited on.
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1});
}
bool KeepsOffThePort(const OVERLAPPED* overlapped)
{
    return (reinterpret_cast<uintptr_t>(overlapped->hEvent) & 1) != 0;
}

// InternalHigh is stored before Internal stops reading as pending. A thread that sees the final
// status therefore also sees the final byte count. The event is set only when the process has a
// machine.
void Finish(um::Process& process, LPOVERLAPPED overlapped, um::Status status, uint64_t information)
{
    Shared(overlapped->InternalHigh).store(static_cast<ULONG_PTR>(information));
    {
        std::lock_guard lock(g_overlappedMutex);
        // The status goes through uint32_t, so a negative status is zero-extended into ULONG_PTR.
        // The read in GetOverlappedResult casts it back the same way.
        Shared(overlapped->Internal).store(static_cast<ULONG_PTR>(static_cast<uint32_t>(status)));
    }
    g_overlappedDone.notify_all();
    if (EventOf(overlapped) != nullptr && process.kernel) process.kernel->SetEvent(um::ToKernel(EventOf(overlapped)));
}

}  // namespace

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE)
{
    auto& process = CurrentProcess();
    // Pipe names go to the pipe code, which only opens existing pipes. Any other disposition for a
    // pipe is an invalid parameter.
    if (lpFileName != nullptr && um::IsPipeName(lpFileName)) {
        return dwCreationDisposition == OPEN_EXISTING
                   ? um::OpenPipeClient(process, lpFileName, dwDesiredAccess, dwFlagsAndAttributes)
                                                      : (SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE);
    }
    std::string path;
    // A null name is an invalid parameter. A name without a device prefix is reported as not
    // found.
    if (lpFileName == nullptr || !KernelPath(lpFileName, &path)) {
        SetLastError(lpFileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // A process without a machine has no devices to open.
    if (!process.kernel) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    um::KernelHandle handle = 0;
    um::Status status = process.kernel->Open(path, &handle);
    if (status != um::kStatusSuccess) {
        SetLastError(um::ErrorFromStatus(status));
        return INVALID_HANDLE_VALUE;
    }
    {
        std::lock_guard lock(process.mutex);
        // The entry records the overlapped flag, which DeviceIoControl uses to pick its path. The
        // entry is also what makes the handle a known file there and in CreateIoCompletionPort.
        process.files[static_cast<uintptr_t>(handle)].overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    }
    return um::FromKernel(handle);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    auto& process = CurrentProcess();
    // The FileState is copied under the lock. Its flag, port and key are then used without holding
    // process.mutex while the kernel runs the request.
    um::FileState file;
    bool known = false;
    if (process.IsKernelHandle(hDevice)) {
        std::lock_guard lock(process.mutex);
        auto it = process.files.find(reinterpret_cast<uintptr_t>(hDevice));
        if (it != process.files.end()) {
            file = it->second;
            known = true;
        }
    }
    if (!known) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const um::KernelHandle handle = um::ToKernel(hDevice);
    // On an overlapped file with no OVERLAPPED, the request is tagged 0. Its result is reported
    // only if the callback ran before ControlAsync returned. The shared OverlappedCall keeps the
    // record alive for a callback that runs later.
    if (file.overlapped && lpOverlapped == nullptr) {
        // Windows calls this unpredictable: when the driver pends the request
        // the call returns at once with ERROR_IO_PENDING and the output
        // arrives whenever the request completes, as the model does here.
        auto call = std::make_shared<OverlappedCall>();
        process.kernel->ControlAsync(handle, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, 0,
                                     [call](um::Status status, uint64_t information) {
                                         std::lock_guard lock(call->mutex);
                                         call->completed = true;
                                         call->status = status;
                                         call->information = information;
                                     });
        std::lock_guard lock(call->mutex);
        if (!call->completed) {
            call->returned = true;
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        if (lpBytesReturned) *lpBytesReturned = static_cast<DWORD>(call->information);
        if (call->status < 0) {
            SetLastError(um::ErrorFromStatus(call->status));
            return FALSE;
        }
        return TRUE;
    }
    // A file opened without FILE_FLAG_OVERLAPPED always takes this blocking path, even when an
    // OVERLAPPED is passed.
    if (!file.overlapped || lpOverlapped == nullptr) {
        uint64_t information = 0;
        um::Status status = process.kernel->Control(handle, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                                    nOutBufferSize, &information);
        if (lpBytesReturned) *lpBytesReturned = static_cast<DWORD>(information);
        if (status < 0) {
            SetLastError(um::ErrorFromStatus(status));
            return FALSE;
        }
        return TRUE;
    }

    // The OVERLAPPED is marked pending and its event reset before the request starts. This way
    // GetOverlappedResult cannot report, or wake on, an earlier request's completion.
    Shared(lpOverlapped->Internal).store(um::kStatusPending);
    Shared(lpOverlapped->InternalHigh).store(0);
    if (EventOf(lpOverlapped) != nullptr) ResetEvent(EventOf(lpOverlapped));
    auto call = std::make_shared<OverlappedCall>();
    // The callback may run on another thread after this call has returned. So it captures copies
    // of the port and key and a pointer to the process, not the FileState local.
    um::Process* owner = &process;
    auto port = file.port;
    const ULONG_PTR key = file.key;
    // The OVERLAPPED's address is the request's tag. CancelIoEx passes the same value to pick this
    // request out.
    process.kernel->ControlAsync(
        handle, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
        reinterpret_cast<uint64_t>(lpOverlapped), [owner, call, port, key, lpOverlapped](um::Status status, uint64_t information) {
            bool late;
            {
                std::lock_guard lock(call->mutex);
                call->completed = true;
                call->status = status;
                call->information = information;
                late = call->returned;
            }
            if (!late) return;  // the caller finishes it on its way out
            // A late failure is still posted, with its error, so GetQueuedCompletionStatus returns
            // FALSE together with its packet. AfterPost runs only for successful packets.
            const bool toPort = !KeepsOffThePort(lpOverlapped);
            Finish(*owner, lpOverlapped, status, information);
            if (port && toPort) {
                port->Post({static_cast<DWORD>(information), key, lpOverlapped,
                            status < 0 ? um::ErrorFromStatus(status) : 0});
                if (status >= 0) um::AfterPost(*port);
            }
        });
    // Under call->mutex exactly one side finishes the request. Either the callback finds returned
    // set and finishes it, or the caller finds completed set and finishes it here.
    std::unique_lock lock(call->mutex);
    if (!call->completed) {
        call->returned = true;
        lock.unlock();
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    lock.unlock();
    // Finish runs even on failure, so the OVERLAPPED holds the status for GetOverlappedResult.
    // Only a success goes on to queue a packet.
    Finish(process, lpOverlapped, call->status, call->information);
    if (lpBytesReturned) *lpBytesReturned = static_cast<DWORD>(call->information);
    if (call->status < 0) {
        SetLastError(um::ErrorFromStatus(call->status));
        return FALSE;
    }
    // An immediate success still queues its packet, unless the event's low bit keeps it off the
    // port. Unlike the late path, no AfterPost follows.
    if (port && !KeepsOffThePort(lpOverlapped)) port->Post({static_cast<DWORD>(call->information), key, lpOverlapped, 0});
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    auto& process = CurrentProcess();
    if (lpOverlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto pending = [&] { return Shared(lpOverlapped->Internal).load() == um::kStatusPending; };
    if (pending()) {
        // When the caller does not wait, an unfinished request gives ERROR_IO_INCOMPLETE, and the
        // byte count is not written.
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // There are three ways to wait. An event that is a kernel handle uses the machine's wait.
        // Any other event on a pipe handle uses WaitForSingleObject. Without a usable event, the
        // code sleeps on g_overlappedDone, which needs a kernel file handle.
        if (EventOf(lpOverlapped) != nullptr && process.IsKernelHandle(EventOf(lpOverlapped))) {
            // A kernel wait lets the machine's clock run on in virtual time.
            while (pending()) process.kernel->Wait(um::ToKernel(EventOf(lpOverlapped)), -1);
        } else if (EventOf(lpOverlapped) != nullptr && !process.IsKernelHandle(hFile)) {
            // A pipe's operation sets its event (one of a process without a machine) once done.
            while (pending()) {
                if (WaitForSingleObject(EventOf(lpOverlapped), INFINITE) == WAIT_FAILED) return FALSE;
            }
        } else {
            if (!process.IsKernelHandle(hFile)) {
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            // The predicate is checked while holding g_overlappedMutex, the lock Finish holds when
            // it stores Internal, so the notify cannot be missed.
            std::unique_lock lock(g_overlappedMutex);
            g_overlappedDone.wait(lock, [&] { return !pending(); });
        }
    }
    // This reverses the uint32_t widening Finish applied, bringing back a negative status.
    auto status = static_cast<um::Status>(static_cast<uint32_t>(Shared(lpOverlapped->Internal).load()));
    if (lpNumberOfBytesTransferred) {
        *lpNumberOfBytesTransferred = static_cast<DWORD>(Shared(lpOverlapped->InternalHigh).load());
    }
    if (status < 0) {
        SetLastError(um::ErrorFromStatus(status));
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE hFile)
{
    auto& process = CurrentProcess();
    // A handle outside the kernel's range goes to the pipe code, with no OVERLAPPED to match.
    if (!process.IsKernelHandle(hFile)) return um::CancelPipeIo(hFile, nullptr);
    if (!process.kernel->IsFile(um::ToKernel(hFile))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The tag 0 is passed where CancelIoEx passes an OVERLAPPED's address. The kernel's status is
    // ignored, so CancelIo succeeds for any kernel file.
    process.kernel->CancelIo(um::ToKernel(hFile), 0);
    return TRUE;
}

// Any thread of the process may cancel a request by its OVERLAPPED; the
// request completes through its usual way (event, port) with
// ERROR_OPERATION_ABORTED unless it finished first.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    auto& process = CurrentProcess();
    if (!process.IsKernelHandle(hFile)) return um::CancelPipeIo(hFile, lpOverlapped);
    if (!process.kernel->IsFile(um::ToKernel(hFile))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const um::Status status = process.kernel->CancelIo(um::ToKernel(hFile), reinterpret_cast<uint64_t>(lpOverlapped));
    if (status < 0) {
        SetLastError(um::ErrorFromStatus(status));
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey, DWORD)
{
    auto& process = CurrentProcess();
    std::shared_ptr<um::Port> port;
    HANDLE portHandle = ExistingCompletionPort;
    if (ExistingCompletionPort != nullptr) {
        port = process.FindAs<um::Port>(ExistingCompletionPort);
        if (!port) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    // INVALID_HANDLE_VALUE with no existing port makes a new, unbound port. Combined with an
    // existing port, it is an invalid parameter.
    if (FileHandle == INVALID_HANDLE_VALUE) {
        if (port) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return process.Insert(std::make_shared<um::Port>());
    }
    // process.mutex is held from lookup to assignment, so two concurrent calls cannot both bind
    // the same file.
    std::lock_guard lock(process.mutex);
    auto it = process.files.find(reinterpret_cast<uintptr_t>(FileHandle));
    if (it == process.files.end() || !process.IsKernelHandle(FileHandle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (it->second.port) {
        // A file belongs to one port for its lifetime.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The new port is registered in place while process.mutex is already held. Handle values go up
    // by 4 from nextHandle.
    if (!port) {
        port = std::make_shared<um::Port>();
        uintptr_t value = process.nextHandle;
        process.nextHandle += 4;
        process.objects[value] = port;
        portHandle = reinterpret_cast<HANDLE>(value);
    }
    it->second.port = port;
    // Every packet posted later for this file's overlapped requests carries this key.
    it->second.key = CompletionKey;
    return portHandle;
}

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred, PULONG_PTR lpCompletionKey,
                               LPOVERLAPPED* lpOverlapped, DWORD dwMilliseconds)
{
    auto& process = CurrentProcess();
    auto port = process.FindAs<um::Port>(CompletionPort);
    dwMilliseconds = um::TimerTimeout(process, dwMilliseconds);
    // The OVERLAPPED output is cleared first, so every early failure and every timeout leaves it
    // null.
    if (lpOverlapped) *lpOverlapped = nullptr;
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::unique_lock lock(port->mutex);
    auto ready = [&] { return port->closed || !port->packets.empty(); };
    bool woke = true;
    // The count of waiters rises while the thread waits and is read by CompletionPortWaiters. The
    // port lock is dropped around Handled.
    ++port->waiters;
    if (auto previous = um::BackToWait(*port)) {
        lock.unlock();
        um::Handled(*previous);
        lock.lock();
    }
    if (dwMilliseconds == INFINITE) {
        port->ready.wait(lock, ready);
    } else {
        woke = port->ready.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), ready);
    }
    --port->waiters;
    // A closed port wins over queued packets. Once closed, every waiter returns FALSE with
    // ERROR_ABANDONED_WAIT_0 and receives no packet.
    if (port->closed) {
        SetLastError(ERROR_ABANDONED_WAIT_0);
        return FALSE;
    }
    if (!woke) {
        SetLastError(WAIT_TIMEOUT);
        return FALSE;
    }
    // Packets leave in the order they were posted. Took runs while the port lock is still held.
    um::CompletionPacket packet = port->packets.front();
    port->packets.pop_front();
    um::Took(port);
    lock.unlock();
    if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = packet.bytes;
    if (lpCompletionKey) *lpCompletionKey = packet.key;
    if (lpOverlapped) *lpOverlapped = packet.overlapped;
    if (packet.error != 0) {
        // A failed I/O: FALSE, with its packet.
        SetLastError(packet.error);
        return FALSE;
    }
    return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred, ULONG_PTR dwCompletionKey,
                                LPOVERLAPPED lpOverlapped)
{
    auto port = CurrentProcess().FindAs<um::Port>(CompletionPort);
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A posted packet always carries error 0, so dequeuing it returns TRUE. No AfterPost runs
    // here, unlike for a late device completion.
    port->Post({dwNumberOfBytesTransferred, dwCompletionKey, lpOverlapped, 0});
    return TRUE;
}

// An unknown handle counts as 0 waiters. For a known one, the count is read under the port's lock.
size_t um::CompletionPortWaiters(Process& process, void* handle)
{
    auto port = process.FindAs<Port>(handle);
    if (!port) return 0;
    std::lock_guard lock(port->mutex);
    return port->waiters;
}
