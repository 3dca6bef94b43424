// The host link: a socket link to the device host while one answers, a
// watcher that notices when it stops answering (a connection of its own that
// asks for the pool figures), and processes whose connection is made again
// once the host is back. Handles are the link's own: a handle from a lost
// host never reaches the next one, where its number may name another object.
#include "panel/host_link.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/um/socket_link.h"

namespace nodral {

namespace {
// Status returned, or passed to an async completion, for a handle that Resolve cannot map: one
// this process never issued, or one issued by a host that has since been lost.
constexpr um::Status kInvalidHandle = static_cast<um::Status>(0xC0000008);
constexpr um::Status kNotConnected = static_cast<um::Status>(0xC000009D);  // STATUS_DEVICE_NOT_CONNECTED

// Interfaces are matched by path alone, so a record that differs only in its other fields still
// counts as the same interface for arrival and removal bookkeeping.
bool SamePath(const um::InterfaceRecord& a, const um::InterfaceRecord& b)
{
    return a.path == b.path;
}
}  // namespace

// Shared through shared_ptr by the HostLink and every HostProcess it creates, so a process can
// keep using it after the HostLink is gone; the watcher thread alone holds a raw pointer, and it
// is joined in the destructor.
struct HostLink::State {
    std::string path;
    int retryMilliseconds = 250;

    mutable std::mutex mutex;
    std::shared_ptr<um::SocketLink> link;  // null while no host answers
    std::unique_ptr<um::HostControl> control;
    // Each successful Connect increments it, starting from 0, so a handle or inner process stamped
    // with an older number belongs to a host that was lost.
    uint64_t generation = 0;  // counts connections made
    um::LinkEvents events;
    // Kept free of duplicates by Report; Lose replays it as removals so the program sees every
    // interface go.
    std::vector<um::InterfaceRecord> present;  // as the program has been told

    std::condition_variable wake;
    bool stopping = false;
    std::thread watcher;

    // Returns the link as a shared_ptr copy taken under the lock, so callers can use it after the
    // lock is released even if Lose clears `link` meanwhile; the generation is read under the same
    // lock, so the two match.
    std::shared_ptr<um::SocketLink> Current(uint64_t* generationOut = nullptr) const
    {
        std::lock_guard lock(mutex);
        if (generationOut != nullptr) *generationOut = generation;
        return link;
    }

    // Records a change and tells the program, once per interface and state.
    void Report(bool arrival, const um::InterfaceRecord& record)
    {
        // The handlers are copied under the lock and called outside it, so a handler may call
        // Subscribe, Unsubscribe or Current without deadlocking on the non-recursive mutex.
        um::LinkEvents copy;
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(present.begin(), present.end(),
                                   [&](const um::InterfaceRecord& r) { return SamePath(r, record); });
            // An arrival for an interface already present, or a removal for one that is absent, is
            // dropped; e.g. an interface reported both by the host's event and by the listing in
            // Connect is told once.
            if (arrival == (it != present.end())) return;
            if (arrival) {
                present.push_back(record);
            } else {
                present.erase(it);
            }
            copy = events;
        }
        if (copy.interfaceChanged) copy.interfaceChanged(arrival, record);
    }

    bool Connect()
    {
        std::shared_ptr<um::SocketLink> made = um::SocketLink::Connect(path);
        std::unique_ptr<um::HostControl> watch = made ? um::HostControl::Connect(path) : nullptr;
        // Both the link and a second HostControl connection are needed; if either fails nothing is
        // stored, the one that succeeded is released, and the watcher tries again after its next
        // wait.
        if (!made || !watch) return false;
        um::LinkEvents forward;
        // Host events are routed through Report so they share the duplicate filter; these lambdas
        // capture the State, and Lose and the destructor unsubscribe them.
        forward.interfaceChanged = [this](bool arrival, const um::InterfaceRecord& record) { Report(arrival, record); };
        forward.systemPower = [this](bool resumed) {
            um::LinkEvents copy;
            {
                std::lock_guard lock(mutex);
                copy = events;
            }
            if (copy.systemPower) copy.systemPower(resumed);
        };
        // Subscribing before listing the interfaces means one that arrives in between is reported
        // by its event and then filtered as a duplicate by Report.
        made->Subscribe(std::move(forward));
        {
            std::lock_guard lock(mutex);
            link = made;
            control = std::move(watch);
            ++generation;
        }
        // Each interface the host lists is announced as an arrival, so a host that comes back
        // looks to the program like a device plugged in again.
        for (const auto& record : made->Interfaces(nullptr)) Report(true, record);
        return true;
    }

    void Lose()
    {
        std::shared_ptr<um::SocketLink> lost;
        std::unique_ptr<um::HostControl> lostControl;
        std::vector<um::InterfaceRecord> gone;
        {
            std::lock_guard lock(mutex);
            // Moving both out under the lock makes Current return null at once; the old objects
            // are destroyed when these locals go out of scope, outside the lock.
            lost = std::move(link);
            lostControl = std::move(control);
            gone = present;
        }
        if (lost) lost->Unsubscribe();
        // Removals are reported newest first; each goes through Report, which erases it from
        // `present`.
        for (auto it = gone.rbegin(); it != gone.rend(); ++it) Report(false, *it);
    }

    void Watch()
    {
        std::unique_lock lock(mutex);
        while (!stopping) {
            // Wakes after the retry period or on the destructor's notify; a spurious wakeup only
            // causes one extra check.
            wake.wait_for(lock, std::chrono::milliseconds(retryMilliseconds));
            if (stopping) break;
            const bool connected = link != nullptr;
            um::HostControl* watch = control.get();
            // The lock is released before connecting or probing because Connect, Lose and Report
            // take the mutex themselves and a probe is a round trip to the host.
            lock.unlock();
            um::HostControl::PoolUsage usage;
            if (!connected) {
                Connect();
            } else if (!watch->Pool(0, {}, &usage)) {
                Lose();
            }
            lock.lock();
        }
    }
};

namespace {

// A modelled process whose connection follows the host's.
class HostProcess final : public um::LinkProcess {
  public:
    HostProcess(std::shared_ptr<HostLink::State> state, std::string name) : state_(std::move(state)), name_(std::move(name))
    {
    }

    // The host's handle is wrapped in a new outer handle stamped with the connection's generation;
    // on failure `*handle` is left untouched and the host's status is passed back.
    um::Status Open(const std::string& path, um::KernelHandle* handle) override
    {
        uint64_t generation = 0;
        um::LinkProcess* inner = Inner(&generation);
        if (inner == nullptr) return kNotConnected;
        um::KernelHandle made = 0;
        const um::Status status = inner->Open(path, &made);
        if (status >= 0) *handle = Outer(generation, made);
        return status;
    }
    um::Status Close(um::KernelHandle handle) override
    {
        um::KernelHandle inner = 0;
        // `forget` drops the mapping even when the host is gone, so closing a stale handle still
        // frees its entry.
        um::LinkProcess* process = Resolve(handle, &inner, true);
        return process != nullptr ? process->Close(inner) : um::kStatusSuccess;  // a lost host's handle is gone already
    }
    um::Status Control(um::KernelHandle handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                       uint32_t outputLength, uint64_t* information) override
    {
        um::KernelHandle inner = 0;
        um::LinkProcess* process = Resolve(handle, &inner);
        if (process == nullptr) return kInvalidHandle;
        return process->Control(inner, code, input, inputLength, output, outputLength, information);
    }
    void ControlAsync(um::KernelHandle handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                      uint32_t outputLength, uint64_t tag, Done done) override
    {
        um::KernelHandle inner = 0;
        um::LinkProcess* process = Resolve(handle, &inner);
        if (process == nullptr) {
            // The completion runs at once on the caller's thread, with the invalid-handle status
            // and zero information.
            done(kInvalidHandle, 0);
            return;
        }
        process->ControlAsync(inner, code, input, inputLength, output, outputLength, tag, std::move(done));
    }
    um::Status CancelIo(um::KernelHandle handle, uint64_t tag) override
    {
        um::KernelHandle inner = 0;
        um::LinkProcess* process = Resolve(handle, &inner);
        return process != nullptr ? process->CancelIo(inner, tag) : kInvalidHandle;
    }
    bool IsFile(um::KernelHandle handle) override
    {
        um::KernelHandle inner = 0;
        um::LinkProcess* process = Resolve(handle, &inner);
        return process != nullptr && process->IsFile(inner);
    }
    um::KernelHandle CreateEvent(bool manualReset, bool initialState) override
    {
        uint64_t generation = 0;
        um::LinkProcess* inner = Inner(&generation);
        const um::KernelHandle made = inner != nullptr ? inner->CreateEvent(manualReset, initialState) : 0;
        // Zero means failure at both levels; outer handles are never zero, because nextHandle_ is
        // incremented before use.
        return made != 0 ? Outer(generation, made) : 0;
    }
    bool IsEvent(um::KernelHandle handle) override
    {
        um::KernelHandle inner = 0;
        um::LinkProcess* process = Resolve(handle, &inner);
        return process != nullptr && process->IsEvent(inner);
    }
    bool SetEvent(um::KernelHandle handle) override
    {
        um::KernelHandle inner = 0;
        um::LinkProcess* process = Resolve(handle, &inner);
        return process != nullptr && process->SetEvent(inner);
    }
    bool ResetEvent(um::KernelHandle handle) override
    {
        um::KernelHandle inner = 0;
        um::LinkProcess* process = Resolve(handle, &inner);
        return process != nullptr && process->ResetEvent(inner);
    }
    bool Wait(um::KernelHandle handle, int64_t timeoutMilliseconds) override
    {
        um::KernelHandle inner = 0;
        um::LinkProcess* process = Resolve(handle, &inner);
        return process != nullptr && process->Wait(inner, timeoutMilliseconds);
    }
    void SetIdleProbe(std::function<bool()> probe) override
    {
        std::lock_guard lock(mutex_);
        // Kept so that Inner can apply it again to the process it creates after a reconnect.
        probe_ = std::move(probe);
        if (inner_) inner_->SetIdleProbe(probe_);
    }

  private:
    // The generation of the connection that issued the handle, and the host's own number for it.
    struct Handle {
        uint64_t generation;
        um::KernelHandle inner;
    };

    // The process's connection to the current host, made again after a
    // host came back; null while none answers.
    um::LinkProcess* Inner(uint64_t* generationOut)
    {
        uint64_t generation = 0;
        // Current takes the state's mutex and releases it before mutex_ is locked, so the two
        // locks are never held together.
        std::shared_ptr<um::SocketLink> link = state_->Current(&generation);
        std::lock_guard lock(mutex_);
        if (!link) return nullptr;
        // After a reconnect the generation differs and a new process is made under the same name;
        // e.g. handles issued at generation 1 stop resolving once this runs at generation 2, and
        // the old process is destroyed by the assignment.
        if (!inner_ || generation_ != generation) {
            inner_ = link->CreateProcess(name_);
            generation_ = generation;
            if (probe_) inner_->SetIdleProbe(probe_);
        }
        *generationOut = generation_;
        return inner_.get();
    }

    um::KernelHandle Outer(uint64_t generation, um::KernelHandle inner)
    {
        std::lock_guard lock(mutex_);
        // Outer numbers go 4, 8, 12 and so on and are never reused while this process lives, so a
        // stale handle cannot name a new object.
        nextHandle_ += 4;
        handles_[nextHandle_] = {generation, inner};
        return nextHandle_;
    }

    // The current connection and the host's handle for `handle`; null for a
    // handle this process never had or had from a host since lost.
    um::LinkProcess* Resolve(um::KernelHandle handle, um::KernelHandle* inner, bool forget = false)
    {
        uint64_t generation = 0;
        // Inner is called first because it may replace the process, and its generation is the one
        // compared with the handle's.
        um::LinkProcess* process = Inner(&generation);
        std::lock_guard lock(mutex_);
        auto it = handles_.find(handle);
        if (it == handles_.end()) return nullptr;
        const Handle found = it->second;
        if (forget) handles_.erase(it);
        // A handle from an earlier generation resolves to null even though its entry existed.
        if (process == nullptr || found.generation != generation) return nullptr;
        *inner = found.inner;
        return process;
    }

    std::shared_ptr<HostLink::State> state_;
    std::string name_;
    std::mutex mutex_;
    std::unique_ptr<um::LinkProcess> inner_;
    uint64_t generation_ = 0;
    std::function<bool()> probe_;
    std::map<um::KernelHandle, Handle> handles_;
    um::KernelHandle nextHandle_ = 0;
};

}  // namespace

HostLink::HostLink(std::string path, int retryMilliseconds) : path_(std::move(path)), state_(std::make_shared<State>())
{
    state_->path = path_;
    state_->retryMilliseconds = retryMilliseconds;
    // The first connection is tried before the constructor returns, so Connected() is already true
    // when a host answered; after that the watcher takes over.
    state_->Connect();
    state_->watcher = std::thread([state = state_.get()] { state->Watch(); });
}

HostLink::~HostLink()
{
    {
        std::lock_guard lock(state_->mutex);
        // Setting the flag under the lock means the watcher cannot miss it between its check and
        // its wait; it is then woken and joined before the link is touched.
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->watcher.join();
    // Unsubscribed so the host's callbacks, which capture the State, stop reaching it.
    if (auto link = state_->Current()) link->Unsubscribe();
}

bool HostLink::Connected() const
{
    return state_->Current() != nullptr;
}

std::unique_ptr<um::LinkProcess> HostLink::CreateProcess(const std::string& name)
{
    return std::make_unique<HostProcess>(state_, name);
}

std::vector<um::InterfaceRecord> HostLink::Interfaces(const GUID* classGuid)
{
    auto link = state_->Current();
    // An empty list while no host answers.
    return link ? link->Interfaces(classGuid) : std::vector<um::InterfaceRecord>{};
}

bool HostLink::KeyExists(const std::string& path)
{
    auto link = state_->Current();
    return link && link->KeyExists(path);
}

bool HostLink::ReadValue(const std::string& path, const std::u16string& name, uint32_t* type,
                         std::vector<uint8_t>* data)
{
    auto link = state_->Current();
    return link && link->ReadValue(path, name, type, data);
}

uint64_t HostLink::NowMilliseconds()
{
    auto link = state_->Current();
    if (link) return link->NowMilliseconds();
    // Without a host the time comes from this process's steady clock, not from the host.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void HostLink::Subscribe(um::LinkEvents events)
{
    std::lock_guard lock(state_->mutex);
    // Replaces any earlier handlers; Report and the power forwarder copy them on each call.
    state_->events = std::move(events);
}

void HostLink::Unsubscribe()
{
    std::lock_guard lock(state_->mutex);
    // With the handlers cleared, changes are still recorded in `present` but are no longer
    // delivered.
    state_->events = {};
}

}  // namespace nodral
