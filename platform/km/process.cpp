// Modelled user processes: handle tables, user address ranges, events, and
// the I/O manager's user entry (create, device control, cleanup, close).
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "platform/km/internal.h"

// Event objects are identified by the address of `g_eventType`. `ObReferenceObjectByHandle`
// compares `*ExEventObjectType` against that address.
struct OBJECT_TYPE {
    const char* name;
};

namespace {
OBJECT_TYPE g_eventType{"Event"};
POBJECT_TYPE g_eventTypePointer = &g_eventType;
}  // namespace
POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;

namespace km {

struct DeviceNode;
void NoteHandleOpened(Kernel::Impl& k, DeviceNode* node);
void NoteHandleClosed(Kernel::Impl& k, DeviceNode* node);
DeviceNode* NodeForInstance(Kernel::Impl& k, const std::string& instanceId);

namespace {
constexpr ULONG kUserBufferTag = 0x72735549;  // 'IUsr'
// Every handle `OpenDevice` returns carries this mask, so user-mode access checks on device
// handles pass for any desired access within it.
constexpr ACCESS_MASK kFileAllAccess = 0x001F01FF;  // FILE_ALL_ACCESS: device handles are opened for it
}

Process::Process(Kernel& kernel, uint32_t id, std::string name)
    : kernel_(kernel), id_(id), name_(std::move(name)), impl_(std::make_unique<Impl>())
{
}

Process::~Process() = default;

// Saves the thread's current process and restores it in the destructor, so scopes nest and unwind
// in reverse order.
ProcessScope::ProcessScope(Process* process) : previous_(CurrentThread().process)
{
    CurrentThread().process = process;
}
ProcessScope::~ProcessScope()
{
    CurrentThread().process = previous_;
}

// Anonymous private mapping, recorded both as an allocation (so it can be freed) and as a user
// range (so probes accept it). Returns nullptr if `mmap` fails.
void* Process::AllocateUserMemory(size_t bytes)
{
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    std::lock_guard lock(impl_->mutex);
    impl_->allocations[memory] = bytes;
    impl_->ranges[reinterpret_cast<uintptr_t>(memory)] = bytes;
    return memory;
}

// Only the base address of a block from `AllocateUserMemory` is accepted; any other address is
// ignored.
void Process::FreeUserMemory(void* address)
{
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->allocations.find(address);
    if (it == impl_->allocations.end()) return;
    munmap(address, it->second);
    impl_->ranges.erase(reinterpret_cast<uintptr_t>(address));
    impl_->allocations.erase(it);
}

// Registers memory the process does not own. Adding the same start again replaces the stored
// length.
void Process::AddUserRange(const void* address, size_t bytes)
{
    std::lock_guard lock(impl_->mutex);
    impl_->ranges[reinterpret_cast<uintptr_t>(address)] = bytes;
}

void Process::RemoveUserRange(const void* address)
{
    std::lock_guard lock(impl_->mutex);
    impl_->ranges.erase(reinterpret_cast<uintptr_t>(address));
}

// A zero address or a wrapping range is rejected first. For example, with one range at 0x1000 of
// 0x100 bytes: start 0x1080 with 0x80 bytes ends at 0x1100, inside the range, so it is accepted;
// 0x81 bytes is not.
bool Process::IsValidUserRange(const void* address, size_t bytes) const
{
    auto start = reinterpret_cast<uintptr_t>(address);
    if (start == 0 || start + bytes < start) return false;
    {
        std::lock_guard lock(impl_->mutex);
        // `upper_bound` finds the first range starting after `start`; the one before it is the
        // only range that can contain `start`. A buffer spanning two adjacent ranges therefore
        // fails this lookup.
        auto it = impl_->ranges.upper_bound(start);
        if (it != impl_->ranges.begin()) {
            --it;
            if (start >= it->first && start + bytes <= it->first + it->second) return true;
        }
    }
    if (!acceptUnowned_) return false;
    // When unregistered memory is accepted, the test falls back to not touching kernel memory. A
    // zero-length buffer is checked as one byte.
    return !kernel_.TouchesKernelMemory(start, start + (bytes == 0 ? 1 : bytes));
}

size_t Process::MappingCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->mappings.size();
}

// Snapshot taken under the lock; the returned views do not follow later mapping changes.
std::vector<Process::View> Process::Views() const
{
    std::lock_guard lock(impl_->mutex);
    std::vector<View> views;
    for (auto& [view, mapping] : impl_->mappings) views.push_back({static_cast<const uint8_t*>(view), mapping.bytes});
    return views;
}

// The event is registered with a deleter that frees it; the handle's entry is released by
// `CloseHandle` through `ObDereferenceObject`.
HANDLE Process::CreateEvent(bool manualReset, bool initialState, ACCESS_MASK access)
{
    auto& k = kernel_.impl();
    auto* event = new KEVENT{};
    KeInitializeEvent(event, manualReset ? NotificationEvent : SynchronizationEvent, initialState ? TRUE : FALSE);
    k.InsertObject(event, ObjectHeader{ObjectHeader::Type::Event, 1, false, [event] { delete event; }});
    Impl::Entry entry;
    entry.event = event;
    entry.access = access;
    return impl_->Insert(entry);
}

// Returns null for unknown handles and for device handles, and takes no reference on the event.
PKEVENT Process::EventFromHandle(HANDLE handle) const
{
    Impl::Entry entry;
    return impl_->Find(handle, &entry) ? entry.event : nullptr;
}

bool Process::WaitForEvent(HANDLE handle, Ticks timeout, const std::atomic<bool>* abandon)
{
    PKEVENT event = nullptr;
    {
        // Referenced while the handle surely holds it: another thread may close the handle during the wait.
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->handles.find(handle);
        if (it == impl_->handles.end() || it->second.event == nullptr) return false;
        event = it->second.event;
        ObReferenceObject(event);
    }
    // A negative timeout means wait with no deadline. Otherwise the deadline is the current tick
    // count plus `timeout`.
    Ticks deadline = kernel_.Now() + timeout;
    bool signalled;
    {
        ProcessScope scope(this);
        // Only STATUS_SUCCESS counts as signalled; timeouts and abandoned waits return false.
        signalled = kernel_.impl().WaitForEvent(event, timeout < 0 ? nullptr : &deadline, "user wait", abandon) ==
                    STATUS_SUCCESS;
    }
    ObDereferenceObject(event);
    return signalled;
}

// Counts this process's waits that are still really blocked: the event is unsignalled, any
// deadline has not passed, and the wait is not abandoned.
size_t Process::BlockedThreads() const
{
    auto& k = kernel_.impl();
    const Ticks now = kernel_.Now();
    std::lock_guard lock(k.dispatcherMutex);
    size_t blocked = 0;
    for (const auto* wait : k.blockedWaits) {
        if (wait->process != this || wait->event->Header.SignalState > 0) continue;
        if ((wait->deadline != nullptr && now >= *wait->deadline) || (wait->abandon && wait->abandon->load())) continue;
        ++blocked;
    }
    return blocked;
}

NTSTATUS Process::OpenDevice(const std::u16string& symbolicLink, HANDLE* handle)
{
    auto& k = kernel_.impl();
    *handle = nullptr;
    DeviceInterfaceInfo target;
    bool found = false;
    // Matching ignores case for ASCII letters only, since each side is upper-cased by subtracting
    // 32 from a–z. The first matching interface wins.
    for (auto& info : kernel_.DeviceInterfaces(nullptr, true)) {
        std::u16string a = info.symbolicLink, b = symbolicLink;
        for (auto* text : {&a, &b}) {
            for (auto& c : *text) {
                if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
            }
        }
        if (a == b) {
            target = info;
            found = true;
            break;
        }
    }
    if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
    DeviceNode* node = NodeForInstance(k, target.instanceId);
    if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT pdo = kernel_.Pnp().Pdo(node);
    auto record = std::make_shared<FileRecord>();
    record->node = node;
    record->top = IoGetAttachedDeviceReference(pdo);
    auto* file = new FILE_OBJECT{};
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = pdo;
    // A reference string "X" gives the name "\X", with Length 4 bytes and MaximumLength 6 bytes.
    // An empty reference string gives an empty name with MaximumLength 2.
    std::u16string fileName = target.referenceString.empty() ? u"" : u"\\" + target.referenceString;
    auto* nameBuffer = new char16_t[fileName.size() + 1];
    std::copy(fileName.begin(), fileName.end(), nameBuffer);
    nameBuffer[fileName.size()] = 0;
    file->FileName.Buffer = nameBuffer;
    file->FileName.Length = static_cast<USHORT>(fileName.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = static_cast<USHORT>((fileName.size() + 1) * sizeof(WCHAR));
    record->file = file;
    k.InsertObject(file, ObjectHeader{ObjectHeader::Type::File, 1, false, [file] {
                                          delete[] file->FileName.Buffer;
                                          delete file;
                                      }});
    NTSTATUS status;
    {
        ProcessScope scope(this);
        PIRP irp = AllocateManagerIrp(k, record->top->StackSize, nullptr);
        irp->RequestorMode = UserMode;
        irp->Tail.Overlay.OriginalFileObject = file;
        irp->Tail.Overlay.Thread = this;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_CREATE;
        next->FileObject = file;
        // The create request runs under this process and completes before the handle exists.
        status = SendAndWait(k, record->top, irp);
    }
    // A failed create releases both the stack reference and the file object, and no handle is
    // issued.
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(record->top);
        ObDereferenceObject(file);
        return status;
    }
    NoteHandleOpened(k, node);
    Impl::Entry entry;
    entry.file = record;
    entry.access = kFileAllAccess;
    *handle = impl_->Insert(entry);
    return STATUS_SUCCESS;
}

namespace {
// Sends a synchronous file request under the process and ignores its status, so cleanup and close
// cannot fail the caller.
void SendFileRequest(Kernel::Impl& k, Process* process, FileRecord& record, UCHAR major)
{
    ProcessScope scope(process);
    PIRP irp = AllocateManagerIrp(k, record.top->StackSize, nullptr);
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = record.file;
    irp->Tail.Overlay.Thread = process;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = record.file;
    SendAndWait(k, record.top, irp);
}

// IRP_MJ_CLOSE goes once the last reference to the file object is gone:
// after cleanup and after the last outstanding request completed.
void FinishClose(Kernel::Impl& k, Process* process, const std::shared_ptr<FileRecord>& record)
{
    // The close IRP goes first, while the stack reference taken at open is still held; only then
    // are the references dropped and the node told the handle is gone.
    SendFileRequest(k, process, *record, IRP_MJ_CLOSE);
    DeviceNode* node = record->node;
    ObDereferenceObject(record->top);
    ObDereferenceObject(record->file);
    NoteHandleClosed(k, node);
}
}  // namespace

NTSTATUS Process::CloseHandle(HANDLE handle)
{
    auto& k = kernel_.impl();
    Impl::Entry entry;
    {
        // The entry leaves the table before any request is sent, so other threads using this
        // handle from now on get STATUS_INVALID_HANDLE.
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->handles.find(handle);
        if (it == impl_->handles.end()) return STATUS_INVALID_HANDLE;
        entry = it->second;
        impl_->handles.erase(it);
    }
    if (entry.event) {
        ObDereferenceObject(entry.event);
        return STATUS_SUCCESS;
    }
    auto record = entry.file;
    // Cleanup is always sent at once. Close waits until the outstanding list is empty: either now,
    // or from the completion or abandon of the last request.
    SendFileRequest(k, this, *record, IRP_MJ_CLEANUP);
    bool outstanding;
    {
        std::lock_guard lock(k.objectMutex);
        record->closing = true;
        outstanding = !record->outstanding.empty();
    }
    if (!outstanding) FinishClose(k, this, record);
    return STATUS_SUCCESS;
}

std::shared_ptr<PendingUserIo> Process::DeviceIoControlAsync(HANDLE handle, ULONG code, const void* input,
                                                             ULONG inputLength, void* output, ULONG outputLength,
                                                             IoDone done, uint64_t tag)
{
    auto& k = kernel_.impl();
    auto io = std::make_shared<PendingUserIo>();
    io->handle = handle;
    io->tag = tag;
    io->onDone = std::move(done);
    KeInitializeEvent(&io->completed, NotificationEvent, FALSE);
    // Completes the request without an IRP: done is set, the event signalled and `onDone` called
    // with zero information. The returned object is already finished.
    auto finish = [&](NTSTATUS status) {
        io->done = true;
        io->status = status;
        KeSetEvent(&io->completed, IO_NO_INCREMENT, FALSE);
        if (io->onDone) io->onDone(status, 0);
        return io;
    };
    Impl::Entry entry;
    if (!impl_->Find(handle, &entry) || !entry.file) return finish(STATUS_INVALID_HANDLE);
    auto record = entry.file;
    {
        // The request keeps the file open from here on, as its reference to the
        // file object would; a handle closed meanwhile by another thread is gone.
        std::lock_guard lock(k.objectMutex);
        // Once `closing` is set no new request may join, so close cannot be delayed indefinitely.
        if (record->closing) return finish(STATUS_INVALID_HANDLE);
        record->outstanding.push_back(io);
    }
    // Undoes the registration for a request that never reaches the driver. If the handle was
    // closed meanwhile and this was the last request, the close is finished here.
    auto abandon = [&](NTSTATUS status) {
        bool closeNow;
        {
            std::lock_guard lock(k.objectMutex);
            auto& list = record->outstanding;
            list.erase(std::remove(list.begin(), list.end(), io), list.end());
            closeNow = record->closing && list.empty();
        }
        if (closeNow) FinishClose(k, this, record);
        return finish(status);
    };
    // The I/O manager probes the caller's buffers before building the request.
    if ((inputLength && !IsValidUserRange(input, inputLength)) ||
        (outputLength && !IsValidUserRange(output, outputLength))) {
        return abandon(STATUS_ACCESS_VIOLATION);
    }
    ULONG method = METHOD_FROM_CTL_CODE(code);
    void* systemBuffer = nullptr;
    if (method != METHOD_NEITHER) {
        // Buffered requests get one system buffer of the larger length: for example, 8 bytes in
        // and 32 out gives a 32-byte buffer with the first 8 bytes copied in. Direct methods
        // buffer only the input; METHOD_NEITHER gets none and passes the raw pointers.
        ULONG bytes = method == METHOD_BUFFERED ? std::max(inputLength, outputLength) : inputLength;
        if (bytes > 0) {
            systemBuffer = k.AllocateSystemPool(bytes, kUserBufferTag);
            if (systemBuffer == nullptr) return abandon(STATUS_INSUFFICIENT_RESOURCES);
            if (inputLength) memcpy(systemBuffer, input, inputLength);
        }
    }
    // Direct I/O describes the output buffer with an MDL; the model's user and
    // kernel share one address space, so its system address is the buffer.
    PMDL outputMdl = nullptr;
    if ((method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) && outputLength) {
        outputMdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, nullptr);
        outputMdl->MappedSystemVa = output;
        outputMdl->MdlFlags |= MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
    }
    Process* process = this;
    PIRP irp = AllocateManagerIrp(
        k, record->top->StackSize,
        [&k, io, record, process, method, systemBuffer, output, outputLength, outputMdl](PIRP completed) {
            if (outputMdl) IoFreeMdl(outputMdl);
            NTSTATUS status = completed->IoStatus.Status;
            ULONG_PTR information = completed->IoStatus.Information;
            // Information is the count of bytes the driver claims to have written to the system
            // buffer.
            if (method == METHOD_BUFFERED && !NT_ERROR(status) && information > outputLength) {
                // Windows would copy Information bytes back: past the caller's buffer.
                k.Fail(rule::kIrpMisuse, "METHOD_BUFFERED request completed with Information " +
                                             std::to_string(information) + " above its output length " +
                                             std::to_string(outputLength));
            }
            if (method == METHOD_BUFFERED && systemBuffer && !NT_ERROR(status)) {
                // The copy back is capped at the output length: Information 40 with a 32-byte
                // output copies 32 bytes.
                ULONG_PTR bytes = std::min<ULONG_PTR>(information, outputLength);
                if (bytes) memcpy(output, systemBuffer, bytes);
            }
            if (systemBuffer) ExFreePool(systemBuffer);
            bool closeNow;
            {
                std::lock_guard lock(k.objectMutex);
                auto& list = record->outstanding;
                list.erase(std::remove(list.begin(), list.end(), io), list.end());
                closeNow = record->closing && list.empty();
                // Clearing `irp` under the lock tells `CancelIo` this IRP no longer belongs to the
                // request.
                io->irp = nullptr;
            }
            io->status = status;
            io->information = information;
            io->done = true;
            KeSetEvent(&io->completed, IO_NO_INCREMENT, FALSE);
            // Status and information are stored before the event is set, so a waiter woken by it
            // reads the final values.
            if (io->onDone) io->onDone(status, information);
            if (closeNow) {
                // Completion may run at raised IRQL; the close goes from a system thread.
                k.QueueSystemWork([&k, process, record] { FinishClose(k, process, record); });
            }
        });
    irp->RequestorMode = UserMode;
    irp->AssociatedIrp.SystemBuffer = systemBuffer;
    irp->UserBuffer = output;
    irp->MdlAddress = outputMdl;
    irp->Tail.Overlay.OriginalFileObject = record->file;
    irp->Tail.Overlay.Thread = this;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = record->file;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    if (method == METHOD_NEITHER) next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
    {
        // The IRP is published to `CancelIo` only once it is fully built.
        std::lock_guard lock(k.objectMutex);
        io->irp = irp;
    }
    ProcessScope scope(this);
    IoCallDriver(record->top, irp);
    return io;
}

// Waits without a deadline when the request did not finish during the call, then returns the
// completion's status. `information` may be null.
NTSTATUS Process::DeviceIoControl(HANDLE handle, ULONG code, const void* input, ULONG inputLength, void* output,
                                  ULONG outputLength, ULONG_PTR* information)
{
    auto io = DeviceIoControlAsync(handle, code, input, inputLength, output, outputLength);
    if (!io->done) {
        ProcessScope scope(this);
        kernel_.impl().WaitForEvent(&io->completed, nullptr, "DeviceIoControl");
    }
    if (information) *information = io->information;
    return io->status;
}

// A tag of 0 selects every outstanding request on the handle. Returns STATUS_NOT_FOUND only when
// no request with an IRP was listed.
NTSTATUS Process::CancelIo(HANDLE handle, uint64_t tag)
{
    auto& k = kernel_.impl();
    Impl::Entry entry;
    if (!impl_->Find(handle, &entry) || !entry.file) return STATUS_INVALID_HANDLE;
    std::vector<std::pair<std::shared_ptr<PendingUserIo>, PIRP>> irps;
    {
        std::lock_guard lock(k.objectMutex);
        for (auto& io : entry.file->outstanding) {
            if (io->irp && (tag == 0 || io->tag == tag)) irps.emplace_back(io, io->irp);
        }
    }
    // A request may complete meanwhile: its IRP is touched only while it is still the request's.
    for (auto& listed : irps) {
        PendingUserIo* io = listed.first.get();
        PIRP irp = listed.second;
        // The predicate re-checks at cancel time that the IRP is still this request's. A request
        // that completed after the listing is left alone.
        CancelIrp(k, irp, [io, irp] { return io->irp == irp; });
    }
    return irps.empty() ? STATUS_NOT_FOUND : STATUS_SUCCESS;
}

// The kernel's process list owns the process, so the object header gets no deleter. IDs come from
// `nextProcessId` in creation order.
Process& Kernel::CreateProcess(const std::string& name)
{
    auto& k = *impl_;
    k.processes.push_back(std::make_unique<Process>(*this, k.nextProcessId++, name));
    Process* process = k.processes.back().get();
    k.InsertObject(process, ObjectHeader{ObjectHeader::Type::Process, 1, false, nullptr});
    return *process;
}

// The process ends: its outstanding requests are cancelled (as at thread
// exit), its handles closed and its mappings of kernel pages checked.
void Kernel::DestroyProcess(Process& process)
{
    auto& k = *impl_;
    auto& p = process.impl();
    std::vector<HANDLE> handles;
    {
        std::lock_guard lock(p.mutex);
        for (auto& [handle, entry] : p.handles) handles.push_back(handle);
    }
    // Requests are cancelled before handles close, so `CloseHandle` is less likely to find
    // outstanding requests. `RunDueWork` then runs queued work such as closes the completions
    // deferred.
    for (HANDLE handle : handles) {
        Process::Impl::Entry entry;
        if (p.Find(handle, &entry) && entry.file) process.CancelIo(handle);
    }
    RunDueWork();
    for (HANDLE handle : handles) process.CloseHandle(handle);
    RunDueWork();
    std::map<void*, UserMapping> leftover;
    {
        std::lock_guard lock(p.mutex);
        leftover.swap(p.mappings);
    }
    // Each leftover mapping is reported, unmapped from the process and uncounted on its pool
    // block, if that block still exists.
    for (auto& [address, mapping] : leftover) {
        k.Fail(rule::kMemory, "process " + process.Name() + " ended with kernel pages still mapped into it");
        ReleaseUserView(process, address, mapping.bytes);
        std::lock_guard lock(k.poolMutex);
        if (PoolBlock* block = k.FindPool(mapping.poolBlock)) --block->userMappings;
    }
    for (auto& [address, bytes] : p.allocations) munmap(address, bytes);
    p.allocations.clear();
    process.ended_ = true;
    ObDereferenceObject(&process);
    // The process moves to `endedProcesses` instead of being freed, so a later
    // `KeStackAttachProcess` on it still finds a live object with `Ended()` true.
    auto it = std::find_if(k.processes.begin(), k.processes.end(),
                           [&](const std::unique_ptr<Process>& each) { return each.get() == &process; });
    if (it != k.processes.end()) {
        k.endedProcesses.push_back(std::move(*it));
        k.processes.erase(it);
    }
}

}  // namespace km

using km::Kernel;
namespace rule = km::rule;

// Resolves handles of the thread's current process only and returns the object with a new
// reference, which the caller must release. Only the event type is checked; any other `ObjectType`
// is accepted for either kind of handle.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    auto& k = Kernel::Current().impl();
    k.RequireIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle", rule::kPagedCallAtRaisedIrql);
    *Object = nullptr;
    km::Process* process = km::CurrentThread().process;
    if (process == nullptr) return STATUS_INVALID_HANDLE;
    km::Process::Impl::Entry entry;
    if (!process->impl().Find(Handle, &entry)) return STATUS_INVALID_HANDLE;
    if (ObjectType == *ExEventObjectType && entry.event == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    if (AccessMode == UserMode) {
        // With no desired access the handle's rights are never checked: a
        // handle opened for waiting only would let the driver modify the object.
        if (DesiredAccess == 0) {
            k.Fail(rule::kObject, "ObReferenceObjectByHandle from user mode with no desired access");
        }
        // Kernel-mode callers skip this check. User-mode callers need every requested right in the
        // handle's granted mask.
        if ((entry.access & DesiredAccess) != DesiredAccess) return STATUS_ACCESS_DENIED;
    }
    PVOID object = entry.event ? static_cast<PVOID>(entry.event) : static_cast<PVOID>(entry.file->file);
    ObReferenceObject(object);
    *Object = object;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = entry.access;
    }
    return STATUS_SUCCESS;
}

namespace {
// The system-process marker maps to no model process, and any other pointer is taken as a
// `km::Process`.
km::Process* ModelProcess(PRKPROCESS process)
{
    return process == km::kSystemProcess ? nullptr : reinterpret_cast<km::Process*>(process);
}
}  // namespace

PEPROCESS PsGetCurrentProcess()
{
    km::Process* process = km::CurrentThread().process;
    return process ? reinterpret_cast<PEPROCESS>(process) : km::kSystemProcess;
}

PEPROCESS IoGetCurrentProcess()
{
    return PsGetCurrentProcess();
}

HANDLE PsGetCurrentProcessId()
{
    km::Process* process = km::CurrentThread().process;
    // A thread outside any model process reports process ID 4.
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(process ? process->Id() : 4));
}

// Attaching to the system process sets the thread's process to null. The previous process is saved
// in the caller's APC state, so nested attaches unwind through each caller's own block.
void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState)
{
    auto& k = Kernel::Current().impl();
    k.RequireIrqlAtMost(APC_LEVEL, "KeStackAttachProcess", rule::kPagedCallAtRaisedIrql);
    km::Process* target = ModelProcess(Process);
    if (target && Kernel::Current().ObjectReferences(target) == 0) {
        k.Fail(rule::kObject, "KeStackAttachProcess to a process the caller holds no reference on");
    } else if (target && target->Ended()) {
        k.Fail(rule::kMemory, "KeStackAttachProcess to a process that has ended");
    }
    ApcState->Reserved[0] = km::CurrentThread().process;
    km::CurrentThread().process = target;
}

// Restores exactly the process saved by the matching `KeStackAttachProcess` in this `ApcState`.
void KeUnstackDetachProcess(PRKAPC_STATE ApcState)
{
    km::CurrentThread().process = static_cast<km::Process*>(ApcState->Reserved[0]);
}
