// The Kernel: owner of the machine's kernel state, the verifier and the
// debug log, and the thread context rules every other part relies on.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "platform/km/internal.h"

namespace km {

namespace {
// SCHED_FIFO priority given to the system worker thread when real-time priority is asked for.
constexpr int kWorkerPriority = 45;  // real time: between the clock's timer thread and the runner
// The one running machine. Kernel's constructor sets it and its destructor clears it, and every
// kernel service finds the machine through it.
std::atomic<Kernel*> g_current{nullptr};
// Each host thread has its own IRQL, held locks, process and driver.
thread_local ThreadState t_thread;
}  // namespace

ThreadState& CurrentThread()
{
    return t_thread;
}

// The whole thread state is saved by value and replaced with system context. The destructor copies
// it back, so anything a callback changed in that state is discarded.
SystemContextScope::SystemContextScope() : saved_(t_thread)
{
    t_thread.process = nullptr;
    t_thread.driver = nullptr;
    t_thread.heldLocks.clear();
    t_thread.irql = PASSIVE_LEVEL;
}

SystemContextScope::~SystemContextScope()
{
    t_thread = saved_;
}

std::string Hex(uint64_t value)
{
    char text[24];
    // Example: 255 gives "0xff". The buffer fits any 64-bit value.
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string TagName(ULONG tag)
{
    std::string name;
    // The lowest byte becomes the first character. A byte outside printable ASCII shows as '?'.
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        name += (c >= 32 && c < 127) ? c : '?';
    }
    return "'" + name + "'";
}

std::string NarrowString(const std::u16string& text)
{
    std::string out;
    // Lossy: each code unit outside ASCII becomes '?'.
    for (char16_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

std::u16string WideString(const std::string& text)
{
    std::u16string out;
    // Each byte widens to one code unit, so a multibyte UTF-8 sequence becomes several characters.
    for (unsigned char c : text) out += static_cast<char16_t>(c);
    return out;
}

std::u16string FromUnicodeString(PCUNICODE_STRING text)
{
    if (text == nullptr || text->Buffer == nullptr) return {};
    // Length counts bytes, so it is divided by the WCHAR size to get code units. A null string or
    // buffer gives an empty result.
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

std::string StatusName(NTSTATUS status)
{
    char text[16];
    // Always eight hex digits of the 32-bit pattern, so negative codes print as their unsigned
    // value.
    snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
    return text;
}

Kernel::Impl::Impl(Kernel& kernel, KernelOptions opts)
    : self(kernel), options(opts), arena(opts.nonPagedPoolBytes), wdmMajor(opts.wdmMajor), wdmMinor(opts.wdmMinor)
{
    const AddressRange nonPaged = arena.Range();
    // Registers the non-paged pool's address range as a kernel range.
    kernelRanges.Add(KernelRangeIndex::Kind::NonPagedArena, reinterpret_cast<const void*>(nonPaged.start),
                     nonPaged.end - nonPaged.start);
    // Clock callbacks run as system work: no process, no driver, PASSIVE_LEVEL.
    CallbackRunner runner = [](const std::function<void()>& callback) {
        // Callbacks run in system context whichever thread fires them, and the scope restores that
        // thread's own state afterwards.
        SystemContextScope scope;
        callback();
        // Checked before the scope ends, while the callback's leftover state is still visible.
        if (!t_thread.heldLocks.empty() || t_thread.irql != PASSIVE_LEVEL) {
            Kernel::Current().ReportVerifierFailure(rule::kSpinLockHeldOnReturn,
                                                    "a clock callback returned with raised IRQL or a lock held");
        }
    };
    if (opts.clockMode == ClockMode::Virtual) {
        auto clockObject = std::make_unique<VirtualClock>(runner);
        // virtualClock points at the owned clock and also serves as the mode flag. It stays null
        // in real-time mode, which RunDueWork, DrainSystemWork, QueueSystemWork and WaitForEvent
        // test.
        virtualClock = clockObject.get();
        clock = std::move(clockObject);
    } else {
        clock = std::make_unique<RealTimeClock>(runner, opts.realtimePriority);
        // Only real-time mode has a worker thread. In virtual mode, system work runs as clock
        // callbacks.
        worker = std::thread([this, runner, priority = opts.realtimePriority] {
            // System worker threads run above every user thread on Windows. A
            // worker at normal priority holding a spin lock the timer thread
            // wants stalls the bus for as long as the host leaves it off the
            // CPU (a model spin lock does not raise the holder's priority).
            if (priority) {
                sched_param param{};
                param.sched_priority = kWorkerPriority;
                pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
            }
            std::unique_lock lock(workMutex);
            for (;;) {
                workCv.wait(lock, [this] { return workStopping || !workQueue.empty(); });
                // The worker returns only when stopping with an empty queue, so work queued before
                // StopSystemWorker still runs.
                if (workQueue.empty()) return;
                auto work = std::move(workQueue.front());
                workQueue.pop_front();
                workRunning = true;
                // Work runs with the mutex unlocked, so it can queue more work without deadlocking
                // on workMutex.
                lock.unlock();
                runner(work);
                lock.lock();
                workRunning = false;
                // An empty queue with workRunning false is the idle state that DrainSystemWork
                // waits for.
                if (workQueue.empty()) workIdle.notify_all();
            }
        });
    }
}

void Kernel::Impl::QueueSystemWork(std::function<void()> work)
{
    if (virtualClock) {
        // In virtual mode the work becomes a callback due now. It runs only when something runs
        // due work on the clock.
        clock->Schedule(clock->Now(), std::move(work));
        return;
    }
    {
        std::lock_guard lock(workMutex);
        workQueue.push_back(std::move(work));
    }
    workCv.notify_one();
}

void Kernel::Impl::DrainSystemWork()
{
    if (virtualClock) {
        // Runs every callback due at the current time without moving the clock, including new
        // due-now work that those callbacks queue.
        while (virtualClock->RunNextDue(virtualClock->Now()) == VirtualClock::Step::Ran) {
        }
        return;
    }
    // With no worker thread there is nothing to wait for.
    if (!worker.joinable()) return;
    std::unique_lock lock(workMutex);
    workIdle.wait(lock, [this] { return workQueue.empty() && !workRunning; });
}

// Lets queued work finish, then ends the worker thread.
void Kernel::Impl::StopSystemWorker()
{
    if (!worker.joinable()) return;
    {
        std::lock_guard lock(workMutex);
        // Set under the mutex so the worker's wait predicate sees it.
        workStopping = true;
    }
    workCv.notify_one();
    worker.join();
}

Kernel::Kernel(KernelOptions options)
{
    Kernel* expected = nullptr;
    // Only one kernel can be current; a second constructor aborts rather than replace the first.
    if (!g_current.compare_exchange_strong(expected, this)) {
        fprintf(stderr, "VERIFIER: kernel: a second kernel was created while one is current\n");
        abort();
    }
    impl_ = std::make_unique<Impl>(*this, options);
    // The system process object is inserted before the PnP and power managers are built from this
    // kernel.
    impl_->InsertObject(kSystemProcess, ObjectHeader{ObjectHeader::Type::Process, 1, false, nullptr});
    impl_->pnp = std::make_unique<PnpManager>(*this);
    impl_->power = std::make_unique<PowerManager>(*this);
}

Kernel::~Kernel()
{
    auto& k = *impl_;
    // Let due work finish, then take everything down and report what is left.
    if (k.virtualClock) RunDueWork();
    while (!k.processes.empty()) DestroyProcess(*k.processes.back());
    // The processes' last closes run as system work and may send a removal
    // that waited for them: the PnP manager stays until they have.
    k.DrainSystemWork();
    k.pnp.reset();
    // Stopped after the PnP manager is gone; work still queued runs first.
    k.StopSystemWorker();
    // Clock first: a real-time timer thread must not run callbacks any more.
    k.clock.reset();
    // Leak checks run once the clock is gone, so no callback changes the records while they are
    // read. Without a handler, the first report here aborts the process.
    for (auto& [irp, record] : k.irps) {
        if (record.state == IrpState::InFlight && irp->CurrentLocation <= irp->StackCount) {
            k.Fail(rule::kIrpNeverCompleted,
                   "IRP " + Hex(reinterpret_cast<uintptr_t>(irp)) + " was still in flight when the machine stopped");
        } else if (record.state != IrpState::Freed && record.kind == IrpKind::DriverAllocated) {
            k.Fail(rule::kIrpMisuse, "IRP " + Hex(reinterpret_cast<uintptr_t>(irp)) + " was never freed");
        }
    }
    if (!k.kernelKeyHandles.empty()) {
        k.Fail(rule::kObject, std::to_string(k.kernelKeyHandles.size()) + " registry key handle(s) never closed");
    }
    if (!k.workItems.empty()) {
        k.Fail(rule::kObject, std::to_string(k.workItems.size()) + " work item(s) never freed");
        // Work items are freed as raw char arrays after the report.
        for (auto& [item, record] : k.workItems) delete[] reinterpret_cast<char*>(item);
    }
    {
        std::lock_guard lock(k.poolMutex);
        // Leaked pool blocks are only reported here, not freed.
        for (auto& [block, info] : k.pool) {
            k.Fail(rule::kPoolLeak, "pool block of " + std::to_string(info.bytes) + " bytes with tag " +
                                        TagName(info.tag) + " was never freed");
        }
    }
    for (PMDL mdl : k.mdls) {
        k.Fail(rule::kMemory, "MDL " + Hex(reinterpret_cast<uintptr_t>(mdl)) + " was never freed");
        free(mdl);
    }
    // Every IRP's memory is freed whatever its state. Under AddressSanitizer the region is
    // unpoisoned first.
    for (auto& [irp, record] : k.irps) {
#if defined(__SANITIZE_ADDRESS__)
        __asan_unpoison_memory_region(irp, record.bytes);
#endif
        operator delete(static_cast<void*>(irp));
    }
    for (auto& [device, record] : k.devices) {
        free(device->DeviceExtension);
        delete device;
    }
    for (auto& record : k.drivers) {
        if (record->object) {
            delete record->object->DriverExtension;
            delete record->object;
        }
    }
    for (auto& [address, header] : k.objects) {
        // Devices are skipped because they were deleted above.
        if (header.type != ObjectHeader::Type::Device && header.destroy) header.destroy();
    }
    k.endedProcesses.clear();
    // The state goes before g_current is cleared, so services called during teardown still find
    // this kernel.
    impl_.reset();
    g_current = nullptr;
}

Kernel& Kernel::Current()
{
    Kernel* kernel = g_current.load();
    // Aborts rather than return null, since the services have no way to report a missing machine.
    if (kernel == nullptr) {
        fprintf(stderr, "VERIFIER: kernel: a kernel service was called with no machine running\n");
        abort();
    }
    return *kernel;
}

Kernel* Kernel::CurrentOrNull()
{
    return g_current.load();
}

MachineClock& Kernel::Clock()
{
    return *impl_->clock;
}
Ticks Kernel::Now() const
{
    return impl_->clock->Now();
}
void Kernel::AdvanceBy(Ticks duration)
{
    impl_->clock->AdvanceBy(duration);
}

void Kernel::RunDueWork()
{
    // Does nothing in real-time mode.
    if (impl_->virtualClock == nullptr) return;
    // Runs callbacks due at or before the current time, one per step, until none is left. Time is
    // not advanced.
    while (impl_->virtualClock->RunNextDue(impl_->virtualClock->Now()) == VirtualClock::Step::Ran) {
    }
}

void Kernel::SetVerifierHandler(VerifierHandler handler)
{
    std::lock_guard lock(impl_->verifierMutex);
    impl_->verifierHandler = std::move(handler);
}

void Kernel::ReportVerifierFailure(const std::string& ruleName, const std::string& detail)
{
    VerifierHandler handler;
    {
        std::lock_guard lock(impl_->verifierMutex);
        ++impl_->verifierFailures;
        // The handler is copied under the lock and called outside it, so it may call back into the
        // kernel or replace itself without deadlock.
        handler = impl_->verifierHandler;
    }
    // With a handler, the failure is counted and passed on and the caller continues. Without one
    // the process stops.
    if (handler) {
        handler(VerifierFailure{ruleName, detail});
        return;
    }
    fprintf(stderr, "VERIFIER: %s: %s\n", ruleName.c_str(), detail.c_str());
    abort();
}

size_t Kernel::VerifierFailureCount() const
{
    std::lock_guard lock(impl_->verifierMutex);
    return impl_->verifierFailures;
}

std::vector<std::string> Kernel::DebugLog() const
{
    std::lock_guard lock(impl_->logMutex);
    // Returns a copy, so later logging does not change what the caller holds.
    return impl_->debugLog;
}

std::string Kernel::DebugText() const
{
    std::lock_guard lock(impl_->logMutex);
    std::string text;
    // Lines are joined with nothing in between.
    for (auto& line : impl_->debugLog) text += line;
    return text;
}

void Kernel::ClearDebugLog()
{
    std::lock_guard lock(impl_->logMutex);
    impl_->debugLog.clear();
}

void Kernel::SetWdmVersion(UCHAR major, UCHAR minor)
{
    impl_->wdmMajor = major;
    impl_->wdmMinor = minor;
}

PnpManager& Kernel::Pnp()
{
    return *impl_->pnp;
}
PowerManager& Kernel::Power()
{
    return *impl_->power;
}
Registry& Kernel::Registry()
{
    return impl_->registry;
}

void Kernel::Impl::RequireIrqlAtMost(KIRQL level, const char* function, const char* ruleName)
{
    // Reports the actual and allowed levels. Execution continues if a handler returns.
    if (t_thread.irql > level) {
        Fail(ruleName, std::string(function) + " called at IRQL " + std::to_string(t_thread.irql) + " (at most " +
                           std::to_string(level) + " allowed)");
    }
}

NTSTATUS Kernel::Impl::WaitForEvent(PKEVENT event, const Ticks* deadline, const char* caller,
                                    const std::atomic<bool>* abandon)
{
    // Test-and-take under dispatcherMutex. A synchronization event is cleared by the waiter that
    // takes it, so one set releases one such waiter, while a notification event stays set for all.
    auto consume = [&]() -> bool {
        if (event->Header.SignalState <= 0) return false;
        if (event->Header.Type == SynchronizationEvent) event->Header.SignalState = 0;
        return true;
    };
    // A user thread waiting in virtual mode is listed, so that a device host
    // can tell a thread parked on the machine from one still running.
    const bool listed = virtualClock != nullptr && std::this_thread::get_id() != machineThread &&
                        CurrentThread().process != nullptr;
    // The entry lives in this frame, and Listing removes it on every return path.
    BlockedWait entry{CurrentThread().process, event, deadline, abandon};
    struct Listing {
        Impl& k;
        BlockedWait* entry;
        Listing(Impl& impl, BlockedWait* e) : k(impl), entry(e)
        {
            if (!entry) return;
            std::lock_guard lock(k.dispatcherMutex);
            k.blockedWaits.push_back(entry);
        }
        ~Listing()
        {
            if (!entry) return;
            std::lock_guard lock(k.dispatcherMutex);
            k.blockedWaits.erase(std::find(k.blockedWaits.begin(), k.blockedWaits.end(), entry));
        }
    } listing(*this, listed ? &entry : nullptr);
    // Host-time grace before a wait with nothing scheduled is called stuck. It restarts each time
    // a callback runs.
    const auto grace = std::chrono::milliseconds(options.stuckWaitGraceMilliseconds);
    auto graceEnd = std::chrono::steady_clock::now() + grace;
    for (;;) {
        {
            std::lock_guard lock(dispatcherMutex);
            if (consume()) return STATUS_SUCCESS;
        }
        // An abandoned wait returns STATUS_TIMEOUT.
        if (abandon != nullptr && abandon->load()) return STATUS_TIMEOUT;
        Ticks now = clock->Now();
        // The deadline is checked after the signal, so an event signalled in time wins over an
        // expired timeout.
        if (deadline && now >= *deadline) return STATUS_TIMEOUT;
        // The machine's thread moves time; so does a thread that runs a clock
        // callback (due work run from a process's teardown, say), as it holds
        // the clock the machine's thread would need.
        if (virtualClock &&
            (std::this_thread::get_id() == machineThread || VirtualClock::RunningCallbackOnThisThread())) {
            // With no deadline, any scheduled callback may run.
            Ticks limit = deadline ? *deadline : INT64_MAX;
            auto step = virtualClock->RunNextDue(limit);
            if (step == VirtualClock::Step::Ran) {
                // A callback ran, so the grace period restarts and the event is tested again.
                graceEnd = std::chrono::steady_clock::now() + grace;
                continue;
            }
            std::unique_lock lock(dispatcherMutex);
            if (consume()) return STATUS_SUCCESS;
            if (step == VirtualClock::Step::NothingDue && deadline) {
                lock.unlock();
                // Jumps virtual time to the deadline when nothing is due. If time moved, one last
                // test decides between success and timeout; if not, the loop tries again.
                if (virtualClock->AdvanceIdleTo(*deadline)) {
                    std::lock_guard relock(dispatcherMutex);
                    return consume() ? STATUS_SUCCESS : STATUS_TIMEOUT;
                }
                continue;
            }
            // Nothing scheduled: only another thread could signal the object.
            dispatcherCv.wait_for(lock, std::chrono::milliseconds(1));
            if (consume()) return STATUS_SUCCESS;
            // A wait is called stuck only when nothing was due, the grace period has passed in
            // host time and the clock holds nothing scheduled at all.
            if (step == VirtualClock::Step::NothingDue && std::chrono::steady_clock::now() > graceEnd &&
                !virtualClock->HasScheduled()) {
                lock.unlock();
                Fail(rule::kWaitNeverEnds,
                     std::string(caller) + ": nothing is scheduled on the clock that could signal the object");
                return STATUS_TIMEOUT;
            }
            continue;
        }
        // Threads that do not drive virtual time, and every thread in real-time mode, sleep on
        // dispatcherCv between tests.
        std::unique_lock lock(dispatcherMutex);
        if (consume()) return STATUS_SUCCESS;
        if (virtualClock) {
            // Another thread moves virtual time: look again shortly.
            dispatcherCv.wait_for(lock, std::chrono::milliseconds(1));
        } else if (deadline) {
            // Ticks are 100 ns. Example: 20,000 ticks left gives a sleep of 2,000,000 ns, which is
            // 2 ms.
            Ticks remaining = *deadline - clock->Now();
            if (remaining <= 0) return STATUS_TIMEOUT;
            auto slice = std::chrono::nanoseconds(remaining * 100);
            // With an abandon flag the sleep is capped at 10 ms, so the flag is seen soon.
            if (abandon != nullptr) slice = std::min<std::chrono::nanoseconds>(slice, std::chrono::milliseconds(10));
            dispatcherCv.wait_for(lock, slice);
        } else {
            // With no deadline the thread wakes at least every 10 ms, even if no notify arrives.
            dispatcherCv.wait_for(lock, std::chrono::milliseconds(10));
        }
    }
}

void CallAsDriver(PDRIVER_OBJECT driver, const char* what, const std::function<void()>& body)
{
    ThreadState& thread = t_thread;
    // The driver, IRQL and lock count on entry are saved so they can be compared after the body.
    PDRIVER_OBJECT previousDriver = thread.driver;
    KIRQL irql = thread.irql;
    size_t locks = thread.heldLocks.size();
    thread.driver = driver;
    body();
    thread.driver = previousDriver;
    if (thread.heldLocks.size() > locks) {
        Kernel::Current().ReportVerifierFailure(rule::kSpinLockHeldOnReturn,
                                                std::string(what) + " returned with a spin lock held");
        // After the report, the thread's list is cut back to its length on entry, so later checks
        // start from the entry state.
        thread.heldLocks.resize(locks);
    }
    if (thread.irql != irql) {
        Kernel::Current().ReportVerifierFailure(rule::kIrql, std::string(what) + " returned at IRQL " +
                                                                 std::to_string(thread.irql) + ", entered at " +
                                                                 std::to_string(irql));
        // After the report, IRQL is set back to the entry level.
        thread.irql = irql;
    }
}

}  // namespace km
