// The in-process link over the kernel model.
#include "platform/um/in_process_link.h"

#include <mutex>

#include "platform/km/model.h"
#include "platform/um/model.h"

namespace um {

namespace {

// The object manager's "\??\X" is "\\?\X" to Win32.
std::string Win32Path(const std::u16string& link)
{
    std::string path = km::NarrowString(link);
    if (path.rfind("\\??\\", 0) == 0) path = "\\\\?\\" + path.substr(4);
    return path;
}

// Each instance owns one km::Process made by the kernel and destroys it in its destructor, so
// handles it returns mean something only while it lives. A handle crosses the link as the kernel's
// HANDLE pointer value widened to uint64_t.
class KernelProcess final : public LinkProcess {
  public:
    KernelProcess(km::Kernel& kernel, const std::string& name) : kernel_(kernel), process_(&kernel.CreateProcess(name))
    {
        process_->AcceptUnownedAddresses(true);
    }
    ~KernelProcess() override { kernel_.DestroyProcess(*process_); }

    Status Open(const std::string& path, KernelHandle* handle) override
    {
        HANDLE opened = nullptr;
        // The path is widened back to UTF-16 for the kernel. The handle is written even on
        // failure, as whatever the kernel left in opened, which starts null.
        NTSTATUS status = process_->OpenDevice(km::WideString(path), &opened);
        *handle = reinterpret_cast<uintptr_t>(opened);
        return status;
    }
    Status Close(KernelHandle handle) override { return process_->CloseHandle(Handle(handle)); }
    Status Control(KernelHandle handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                   uint32_t outputLength, uint64_t* information) override
    {
        // The kernel always writes into a local, and the caller's information pointer is filled
        // only when it is non-null.
        ULONG_PTR done = 0;
        NTSTATUS status =
            process_->DeviceIoControl(Handle(handle), code, input, inputLength, output, outputLength, &done);
        if (information) *information = done;
        return status;
    }
    void ControlAsync(KernelHandle handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                      uint32_t outputLength, uint64_t tag, Done done) override
    {
        // The kernel's callback is wrapped so its NTSTATUS and ULONG_PTR reach done as Status and
        // uint64_t. Because done may run before this returns, the caller must be ready for
        // completion inside the call.
        process_->DeviceIoControlAsync(
            Handle(handle), code, input, inputLength, output, outputLength,
            [done = std::move(done)](NTSTATUS status, ULONG_PTR information) { done(status, information); }, tag);
    }
    Status CancelIo(KernelHandle handle, uint64_t tag) override { return process_->CancelIo(Handle(handle), tag); }
    // The process's table holds files and events only.
    bool IsFile(KernelHandle handle) override { return handle != 0 && !IsEvent(handle); }

    KernelHandle CreateEvent(bool manualReset, bool initialState) override
    {
        return reinterpret_cast<uintptr_t>(process_->CreateEvent(manualReset, initialState));
    }
    bool IsEvent(KernelHandle handle) override { return process_->EventFromHandle(Handle(handle)) != nullptr; }
    bool SetEvent(KernelHandle handle) override
    {
        PKEVENT event = process_->EventFromHandle(Handle(handle));
        if (event == nullptr) return false;
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        return true;
    }
    bool ResetEvent(KernelHandle handle) override
    {
        PKEVENT event = process_->EventFromHandle(Handle(handle));
        if (event == nullptr) return false;
        KeClearEvent(event);
        return true;
    }
    bool Wait(KernelHandle handle, int64_t timeoutMilliseconds) override
    {
        // Every negative timeout means forever (-1 ticks). Otherwise milliseconds are scaled to
        // kernel ticks, so 5 becomes 5 * kTicksPerMillisecond.
        km::Ticks timeout = timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds * km::kTicksPerMillisecond;
        return process_->WaitForEvent(Handle(handle), timeout);
    }

  private:
    // Reverses the widening done in Open and CreateEvent: the uint64_t goes through uintptr_t back
    // to the pointer-sized HANDLE.
    static HANDLE Handle(KernelHandle handle) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)); }
    km::Kernel& kernel_;
    km::Process* process_;
};

}  // namespace

// Shared by the link and its kernel listeners through shared_ptr, so listeners hold only a
// weak_ptr and do nothing once the link is gone. The mutex guards events alone; the listener ids
// are set in the constructor and used by the destructor to unregister.
struct InProcessLink::State {
    explicit State(km::Kernel& k) : kernel(k) {}
    km::Kernel& kernel;
    std::mutex mutex;
    LinkEvents events;
    int interfaceListener = 0;
    int powerListener = 0;
};

InProcessLink::InProcessLink(km::Kernel& kernel) : state_(std::make_shared<State>(kernel))
{
    std::weak_ptr<State> weak = state_;
    state_->interfaceListener =
        kernel.AddInterfaceListener([weak](km::InterfaceEvent event, const km::DeviceInterfaceInfo& info) {
            // Events are copied under the lock and called after it is released, so a handler can
            // call Subscribe or Unsubscribe without deadlocking, and a concurrent Unsubscribe
            // cannot clear the functions during the call.
            auto state = weak.lock();
            if (!state) return;
            LinkEvents events;
            {
                std::lock_guard lock(state->mutex);
                events = state->events;
            }
            if (events.interfaceChanged) {
                // Any event other than Arrival is reported as a removal. The path is converted the
                // same way as the results of Interfaces.
                events.interfaceChanged(event == km::InterfaceEvent::Arrival,
                                        InterfaceRecord{info.classGuid, Win32Path(info.symbolicLink)});
            }
        });
    state_->powerListener = kernel.Power().AddStateListener([weak](SYSTEM_POWER_STATE systemState) {
        auto state = weak.lock();
        if (!state) return;
        LinkEvents events;
        {
            std::lock_guard lock(state->mutex);
            events = state->events;
        }
        // Only PowerSystemWorking counts as resumed; every other system state is reported as going
        // to sleep.
        if (events.systemPower) events.systemPower(systemState == PowerSystemWorking);
    });
    // Attached only after both listeners are registered.
    AttachLink(this);
}

InProcessLink::~InProcessLink()
{
    // Detaches only if it is still the attached link, so a link attached later is left in place.
    if (AttachedLink() == this) AttachLink(nullptr);
    // A listener already running keeps State alive through its locked weak pointer, so removing
    // the listeners here does not free State under it.
    state_->kernel.RemoveInterfaceListener(state_->interfaceListener);
    state_->kernel.Power().RemoveStateListener(state_->powerListener);
}

std::unique_ptr<LinkProcess> InProcessLink::CreateProcess(const std::string& name)
{
    return std::make_unique<KernelProcess>(state_->kernel, name);
}

std::vector<InterfaceRecord> InProcessLink::Interfaces(const GUID* classGuid)
{
    std::vector<InterfaceRecord> records;
    // classGuid may be null for every class, as Link::Interfaces allows. Each symbolic link
    // becomes its Win32 path.
    for (auto& info : state_->kernel.DeviceInterfaces(classGuid, true)) {
        records.push_back(InterfaceRecord{info.classGuid, Win32Path(info.symbolicLink)});
    }
    return records;
}

bool InProcessLink::KeyExists(const std::string& path)
{
    return state_->kernel.Registry().KeyExists(path);
}

bool InProcessLink::ReadValue(const std::string& path, const std::u16string& name, uint32_t* type,
                              std::vector<uint8_t>* data)
{
    km::RegistryValue value;
    // When the value is missing, type and data are left untouched.
    if (!state_->kernel.Registry().GetValue(path, name, &value)) return false;
    *type = value.type;
    *data = std::move(value.data);
    return true;
}

uint64_t InProcessLink::NowMilliseconds()
{
    // Ticks are divided down to whole milliseconds, truncating, so 2.9 ms of ticks reports 2.
    return static_cast<uint64_t>(state_->kernel.Now() / km::kTicksPerMillisecond);
}

void InProcessLink::Subscribe(LinkEvents events)
{
    std::lock_guard lock(state_->mutex);
    // Replaces any earlier subscription; only one set of handlers is held at a time.
    state_->events = std::move(events);
}

void InProcessLink::Unsubscribe()
{
    std::lock_guard lock(state_->mutex);
    // The listeners check each function before calling it, so once these are empty, events are
    // dropped.
    state_->events = {};
}

}  // namespace um
