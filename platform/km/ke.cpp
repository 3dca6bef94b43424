// IRQL, spin locks, events, waits and time.
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/km/internal.h"

using km::CurrentThread;
using km::Kernel;
namespace rule = km::rule;

namespace {
// Verifier's limit for one busy wait.
constexpr ULONG kMaxStallMicroseconds = 50;

// Shorthand for the running machine's state. Kernel::Current aborts when no machine exists, so
// every service here needs a live Kernel.
Kernel::Impl& K()
{
    return Kernel::Current().impl();
}
// With no verifier handler installed this aborts the process. With one it returns and the caller
// carries on, so the code after each Fail call must still behave.
void Fail(const char* ruleName, const std::string& detail)
{
    Kernel::Current().ReportVerifierFailure(ruleName, detail);
}
}  // namespace

KIRQL KeGetCurrentIrql()
{
    // IRQL is kept per host thread, so each thread raises and lowers its own level on its own.
    return CurrentThread().irql;
}

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    auto& thread = CurrentThread();
    // A raise to a lower level is reported, yet the new level is still stored, so a test with a
    // handler sees the thread end up at NewIrql.
    if (NewIrql < thread.irql) {
        Fail(rule::kIrql, "KeRaiseIrql to " + std::to_string(NewIrql) + " from " + std::to_string(thread.irql));
    }
    *OldIrql = thread.irql;
    thread.irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql)
{
    auto& thread = CurrentThread();
    // A lower to a higher level is reported but still applied.
    if (NewIrql > thread.irql) {
        Fail(rule::kIrql, "KeLowerIrql to " + std::to_string(NewIrql) + " from " + std::to_string(thread.irql));
    }
    thread.irql = NewIrql;
}

// Returns the level before the raise; the caller passes it to KeLowerIrql to undo the raise.
KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// Zero means free. KeAcquireSpinLockAtDpcLevel spins until it swaps a 1 in over a 0.
void KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    *SpinLock = 0;
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    auto& thread = CurrentThread();
    if (thread.irql < DISPATCH_LEVEL) {
        Fail(rule::kSpinLock, "KeAcquireSpinLockAtDpcLevel called below DISPATCH_LEVEL");
    }
    // A second acquire by the holder would spin forever on its own lock. It is reported instead,
    // and the call returns without taking the lock or adding a second list entry.
    if (std::find(thread.heldLocks.begin(), thread.heldLocks.end(), SpinLock) != thread.heldLocks.end()) {
        Fail(rule::kSpinLock, "spin lock acquired again by the thread that holds it (deadlock)");
        return;
    }
    // The exchange returns the old word: 0 means this thread just took the lock, and 1 means
    // another thread holds it. Yielding lets the holder run. Acquire order makes the holder's
    // writes made before its release visible here.
    while (__atomic_exchange_n(SpinLock, ULONG_PTR{1}, __ATOMIC_ACQUIRE) != 0) {
        std::this_thread::yield();
    }
    // heldLocks is what release, waits and CallAsDriver check against. It is pushed only once the
    // lock word is owned.
    thread.heldLocks.push_back(SpinLock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    auto& thread = CurrentThread();
    auto it = std::find(thread.heldLocks.begin(), thread.heldLocks.end(), SpinLock);
    // A release by a thread that does not hold the lock is reported and leaves the lock word
    // alone, so the real holder keeps it.
    if (it == thread.heldLocks.end()) {
        Fail(rule::kSpinLock, "spin lock released by a thread that does not hold it");
        return;
    }
    thread.heldLocks.erase(it);
    // The list entry goes first. The release store then publishes this thread's writes to the next
    // acquirer.
    __atomic_store_n(SpinLock, ULONG_PTR{0}, __ATOMIC_RELEASE);
}

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    auto& thread = CurrentThread();
    // Above DISPATCH_LEVEL is reported, and the level is then set to DISPATCH_LEVEL all the same.
    if (thread.irql > DISPATCH_LEVEL) Fail(rule::kSpinLock, "KeAcquireSpinLock above DISPATCH_LEVEL");
    KIRQL old = thread.irql;
    // The level is set directly, not through KeRaiseIrql, so the at-DPC-level check that follows
    // always passes.
    thread.irql = DISPATCH_LEVEL;
    KeAcquireSpinLockAtDpcLevel(SpinLock);
    *OldIrql = old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    // The lock goes while the thread is still at DISPATCH_LEVEL, and then the level saved at
    // acquire is restored. A NewIrql above the current level is reported by KeLowerIrql.
    KeReleaseSpinLockFromDpcLevel(SpinLock);
    KeLowerIrql(NewIrql);
}

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    // Type is what KeWaitForSingleObject checks. WaitForEvent also uses it to decide whether a
    // successful wait clears the state (SynchronizationEvent) or leaves it set.
    Event->Header.Type = static_cast<UCHAR>(Type);
    Event->Header.Signalling = 0;
    // Size counts LONG-sized units.
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Reserved1 = 0;
    // Any nonzero State starts signalled. These services only ever store 0 or 1.
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    // The check comes before dispatcherMutex is taken. With a handler, the set goes ahead even at
    // a higher level.
    K().RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent", rule::kIrql);
    auto& k = K();
    LONG previous;
    {
        // The same mutex guards every read and write of SignalState here and in WaitForEvent, so a
        // waiter's test-and-clear cannot interleave with this set.
        std::lock_guard lock(k.dispatcherMutex);
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
    }
    // Waiters are notified after the lock is dropped, and each one retries its test under the
    // mutex. For a synchronization event only the first waiter to get the mutex finds the event
    // set.
    k.dispatcherCv.notify_all();
    // Returns 1 if the event was already signalled, else 0.
    return previous;
}

void KeClearEvent(PRKEVENT Event)
{
    // Unlike KeResetEvent, there is no IRQL check here. The state is still cleared under the
    // dispatcher mutex so it cannot race a waiter's check.
    std::lock_guard lock(K().dispatcherMutex);
    Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event)
{
    K().RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent", rule::kIrql);
    std::lock_guard lock(K().dispatcherMutex);
    // Example: a signalled event returns 1 and is left at 0; a second reset then returns 0.
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    std::lock_guard lock(K().dispatcherMutex);
    // A snapshot only: a waiter or KeSetEvent may change the state as soon as the mutex is
    // released.
    return Event->Header.SignalState;
}

namespace {
// Turns a kernel time-out (negative: relative, positive: absolute, in 100 ns)
// into a deadline on the machine clock.
km::Ticks DeadlineOf(const LARGE_INTEGER& timeout)
{
    km::Ticks now = Kernel::Current().Now();
    // Example: now = 5,000 and a timeout of -10,000 gives 15,000. A positive value is returned as
    // it stands. A zero becomes deadline 0, which has always passed, so the wait tests the event
    // once.
    return timeout.QuadPart < 0 ? now - timeout.QuadPart : timeout.QuadPart;
}
}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    auto& k = K();
    // Only a zero timeout, which is a poll, may be made at DISPATCH_LEVEL. Any wait that can block
    // must be at APC_LEVEL or below.
    bool zeroTimeout = Timeout != nullptr && Timeout->QuadPart == 0;
    k.RequireIrqlAtMost(zeroTimeout ? DISPATCH_LEVEL : APC_LEVEL, "KeWaitForSingleObject", rule::kWaitAtRaisedIrql);
    // The cast comes before the check, so any object whose first byte holds an event type value is
    // treated as an event.
    auto* event = static_cast<PKEVENT>(Object);
    // After the report the call fails with STATUS_INVALID_PARAMETER, so a test with a handler sees
    // an error rather than a wait.
    if (event->Header.Type != NotificationEvent && event->Header.Type != SynchronizationEvent) {
        k.Fail(rule::kObject, "KeWaitForSingleObject on an object that is not an initialised event");
        return STATUS_INVALID_PARAMETER;
    }
    // Waiting with a spin lock held is reported, but the wait still goes ahead.
    if (!CurrentThread().heldLocks.empty()) {
        k.Fail(rule::kWaitAtRaisedIrql, "KeWaitForSingleObject with a spin lock held");
    }
    // With no timeout, WaitForEvent returns only on a signal, or when it reports a wait that can
    // never end.
    if (Timeout == nullptr) return k.WaitForEvent(event, nullptr, "KeWaitForSingleObject");
    km::Ticks deadline = DeadlineOf(*Timeout);
    return k.WaitForEvent(event, &deadline, "KeWaitForSingleObject");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    auto& k = K();
    k.RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread", rule::kWaitAtRaisedIrql);
    // A local event that nobody else can see is never signalled, so the wait ends only at the
    // deadline. Its STATUS_TIMEOUT is dropped and STATUS_SUCCESS is returned.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // Negative means a relative delay and positive an absolute time, as for waits.
    km::Ticks deadline = DeadlineOf(*Interval);
    k.WaitForEvent(&never, &deadline, "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG MicroSeconds)
{
    // A stall busy-waits without letting anything else run: virtual time does
    // not move; in real time the thread spins. It is meant for a few
    // microseconds of device timing; longer waits belong to a timed wait.
    auto& k = K();
    if (MicroSeconds > kMaxStallMicroseconds) {
        k.Fail(rule::kLongStall, "KeStallExecutionProcessor for " + std::to_string(MicroSeconds) + " us (at most " +
                                     std::to_string(kMaxStallMicroseconds) + ")");
    }
    // Under the virtual clock a stall returns at once and time does not advance.
    if (k.virtualClock) return;
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
    // Busy loop on the host's steady clock, not the machine clock.
    while (std::chrono::steady_clock::now() < end) {
    }
}

void KeFlushQueuedDpcs()
{
    auto& k = K();
    // Only PASSIVE_LEVEL is allowed, because the call blocks until running DPCs finish.
    k.RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs", rule::kPagedCallAtRaisedIrql);
    // Deferred work of the model runs on the clock; what is due now runs now,
    // and a DPC under way on another thread is waited for.
    Kernel::Current().RunDueWork();
    while (k.dpcsRunning.load() > 0) std::this_thread::yield();
}

// ---- DPCs and timers --------------------------------------------------------

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    *Dpc = KDPC{};
    // The whole DPC is zeroed first, so the system arguments and other unused fields are null.
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    *Timer = KTIMER{};
    // Zeroing leaves Period 0 (one-shot), Dpc null and the state clear until KeSetTimerEx.
    Timer->Header.Type = UCHAR(Type);
}

void KeInitializeTimer(PKTIMER Timer)
{
    KeInitializeTimerEx(Timer, NotificationTimer);
}

namespace {
// Forward declaration: TimerExpired and ScheduleTimer call each other, because a periodic expiry
// re-arms itself.
void ScheduleTimer(Kernel::Impl& k, PKTIMER timer, km::Ticks due, uint64_t generation);

// The clock callback of one expiry: re-arms a periodic timer, then runs the DPC.
void TimerExpired(PKTIMER timer, uint64_t generation)
{
    auto& k = K();
    PDRIVER_OBJECT driver;
    PKDPC dpc;
    {
        std::lock_guard lock(k.timerMutex);
        auto record = k.timers.find(timer);
        // Stale callbacks do nothing. A timer cancelled or set again since this callback was
        // scheduled has no record or a newer generation. Example: set with generation 7, reset
        // with 8; the callback for 7 returns here.
        if (record == k.timers.end() || record->second.generation != generation) return;
        driver = record->second.driver;
        // The driver and DPC are read under the mutex, so a concurrent KeSetTimerEx cannot change
        // them during this expiry.
        dpc = timer->Dpc;
        timer->Header.SignalState = 1;
        if (timer->Period > 0) {
            // A periodic timer re-arms from now with the same generation and keeps its record, so
            // KeCancelTimer still finds it. Example: Period 10 gives Now + 10 ×
            // kTicksPerMillisecond.
            ScheduleTimer(k, timer, k.clock->Now() + km::Ticks(timer->Period) * km::kTicksPerMillisecond, generation);
        } else {
            // A one-shot timer loses its record, so a later KeCancelTimer returns FALSE and
            // KeSetTimerEx reports that it was not set.
            k.timers.erase(record);
        }
        // The DPC is counted while timerMutex is still held, before it runs, so KeFlushQueuedDpcs
        // waits for it.
        ++k.dpcsRunning;
    }
    // The DPC runs after the mutex is released, so its routine may set or cancel timers without
    // deadlocking on timerMutex. A timer with no DPC just becomes signalled.
    if (dpc != nullptr) {
        // CallAsDriver runs the routine as the driver that set the timer, and reports a return
        // with a lock held or a changed IRQL.
        km::CallAsDriver(driver, "DPC routine", [&] {
            KIRQL old;
            // DPC routines run at DISPATCH_LEVEL, above the clock callback's PASSIVE_LEVEL; the
            // old level is restored afterwards.
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            dpc->DeferredRoutine(dpc, dpc->DeferredContext, nullptr, nullptr);
            KeLowerIrql(old);
        });
    }
    --k.dpcsRunning;
}

// Called with timerMutex held.
void ScheduleTimer(Kernel::Impl& k, PKTIMER timer, km::Ticks due, uint64_t generation)
{
    // operator[] creates the record if it is absent. The clock id is kept so the pending callback
    // can be cancelled. The callback captures the generation, not the record.
    k.timers[timer].clockId = k.clock->Schedule(due, [timer, generation] { TimerExpired(timer, generation); });
}
}  // namespace

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    auto& k = K();
    k.RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx", rule::kIrql);
    const km::Ticks due = DeadlineOf(DueTime);
    std::lock_guard lock(k.timerMutex);
    auto record = k.timers.find(Timer);
    const bool wasSet = record != k.timers.end();
    // Setting a pending timer again cancels its callback. If that callback is already waiting on
    // timerMutex, the generation bump below makes it do nothing.
    if (wasSet) k.clock->Cancel(record->second.clockId);
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    Timer->DueTime = ULONGLONG(due);
    Timer->Header.SignalState = 0;
    auto& entry = k.timers[Timer];
    // The counter is shared by all timers, so each arming gets a new number.
    entry.generation = ++k.timerGenerations;
    // The DPC will run under the driver of the thread that set the timer.
    entry.driver = km::CurrentThread().driver;
    ScheduleTimer(k, Timer, due, entry.generation);
    // TRUE when the timer was still pending, which a periodic timer stays until cancelled.
    return wasSet ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    // Period 0 makes a one-shot timer.
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    auto& k = K();
    k.RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer", rule::kIrql);
    std::lock_guard lock(k.timerMutex);
    auto record = k.timers.find(Timer);
    // FALSE for a timer never set, or a one-shot timer that has already expired.
    if (record == k.timers.end()) return FALSE;
    // The callback is cancelled and the record erased, so a callback already waiting on timerMutex
    // finds no record and returns.
    k.clock->Cancel(record->second.clockId);
    k.timers.erase(record);
    return TRUE;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    // The frequency is optional. The counter is the machine clock itself, so counter divided by
    // frequency gives seconds of machine time.
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = km::kTicksPerSecond;
    LARGE_INTEGER counter;
    counter.QuadPart = Kernel::Current().Now();
    return counter;
}

ULONGLONG KeQueryInterruptTime()
{
    // The same tick value the performance counter and system time return.
    return static_cast<ULONGLONG>(Kernel::Current().Now());
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = Kernel::Current().Now();
}

void KmModelPagedCodeCheck(const char* function)
{
    // APC_LEVEL is still allowed; anything higher is reported as a paged call at raised IRQL.
    K().RequireIrqlAtMost(APC_LEVEL, function, rule::kPagedCallAtRaisedIrql);
}

void KmModelPassiveCodeCheck(const char* function)
{
    // Only PASSIVE_LEVEL is allowed, reported under the general IRQL rule.
    K().RequireIrqlAtMost(PASSIVE_LEVEL, function, rule::kIrql);
}
