// Events, waits with time-outs, delays, work items, spin locks and time, in
// virtual and in real time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/model/fixture.h"

namespace {

using SyncTest = KernelTest;

// In virtual time, the wait itself advances the clock: exactly 50 ms when nothing signals, or just
// to 20 ms when a callback sets the event then.
TEST_F(SyncTest, TimedWaitRunsTheClockToTheDeadlineOrToTheSignal)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    // A negative value is relative, in 100 ns ticks: 50 ms from now.
    timeout.QuadPart = -50 * km::kTicksPerMillisecond;
    km::Ticks start = K().Now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(K().Now() - start, 50 * km::kTicksPerMillisecond);

    start = K().Now();
    K().Clock().Schedule(start + 20 * km::kTicksPerMillisecond, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(K().Now() - start, 20 * km::kTicksPerMillisecond);

    timeout.QuadPart = 0;  // a poll
    // The notification event is still signalled, so a zero time-out succeeds at once.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
}

// After one wait, a notification event stays at 1 and a synchronization event drops to 0.
// KeResetEvent returns that previous state.
TEST_F(SyncTest, SynchronizationEventsReleaseOneWaitNotificationEventsStaySignalled)
{
    struct Case {
        EVENT_TYPE type;
        LONG stateAfterWait;
    };
    for (Case c : {Case{NotificationEvent, 1}, Case{SynchronizationEvent, 0}}) {
        KEVENT event;
        KeInitializeEvent(&event, c.type, TRUE);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&event), c.stateAfterWait);
        EXPECT_EQ(KeResetEvent(&event), c.stateAfterWait);
    }
}

TEST_F(SyncTest, DelayAndPerformanceCounterFollowTheMachineClock)
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER before = KeQueryPerformanceCounter(&frequency);
    // One count per 100 ns tick, so a 3 ms delay moves the counter by exactly 3 ms of ticks.
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    LARGE_INTEGER interval;
    interval.QuadPart = -3 * km::kTicksPerMillisecond;
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - before.QuadPart, 3 * km::kTicksPerMillisecond);
}

// A thread other than the test thread cannot move virtual time, so the test advances the clock 1
// ms at a time until each wait reports. The event set at 8 ms releases the first wait, and the
// second times out at the 10 ms deadline.
TEST_F(SyncTest, OtherThreadsWaitForTheMachineThreadToMoveTime)
{
    KEVENT signalled, never;
    KeInitializeEvent(&signalled, NotificationEvent, FALSE);
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    K().Clock().Schedule(8 * km::kTicksPerMillisecond, [&] { KeSetEvent(&signalled, IO_NO_INCREMENT, FALSE); });
    // STATUS_PENDING only marks that the user thread's wait has not returned yet.
    std::atomic<NTSTATUS> first{STATUS_PENDING}, second{STATUS_PENDING};
    std::thread user([&] {
        LARGE_INTEGER deadline;  // absolute, so that the order of the threads does not matter
        deadline.QuadPart = 10 * km::kTicksPerMillisecond;
        first = KeWaitForSingleObject(&signalled, UserRequest, UserMode, FALSE, &deadline);
        second = KeWaitForSingleObject(&never, UserRequest, UserMode, FALSE, &deadline);
    });
    while (first == STATUS_PENDING) K().AdvanceBy(km::kTicksPerMillisecond);
    EXPECT_EQ(first, STATUS_SUCCESS);
    while (second == STATUS_PENDING) K().AdvanceBy(km::kTicksPerMillisecond);
    EXPECT_EQ(second, STATUS_TIMEOUT);
    EXPECT_GE(K().Now(), 10 * km::kTicksPerMillisecond);
    user.join();
}

KIRQL g_workIrql;
int g_workRuns;
void Work(PDEVICE_OBJECT, PVOID context)
{
    g_workIrql = KeGetCurrentIrql();
    ++g_workRuns;
    // The item comes in as the context, so the routine frees it once it has run.
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
}

// A work item queued under a spin lock does not run when the lock is released. It runs only at
// RunDueWork, and then at PASSIVE_LEVEL.
TEST_F(SyncTest, WorkItemQueuedAtDispatchLevelRunsLaterAtPassiveLevel)
{
    PDEVICE_OBJECT device = MakeDevice("worker", nullptr);
    g_workRuns = 0;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    IoQueueWorkItem(item, Work, DelayedWorkQueue, item);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(g_workRuns, 0);
    K().RunDueWork();
    EXPECT_EQ(g_workRuns, 1);
    EXPECT_EQ(g_workIrql, PASSIVE_LEVEL);
}

KEVENT g_workDone;
void SignalWork(PDEVICE_OBJECT, PVOID context)
{
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
    KeSetEvent(&g_workDone, IO_NO_INCREMENT, FALSE);
}

// A timer thread fires the scheduled callback and a worker runs the queued item, so both waits end
// without the test moving time. The handler collects verifier failures, and none may appear.
TEST(RealTimeClock, WaitEndsWhenTheTimerThreadOrTheWorkerSignals)
{
    std::vector<km::VerifierFailure> failures;
    km::KernelOptions options;
    options.clockMode = km::ClockMode::RealTime;
    km::Kernel kernel(options);
    kernel.SetVerifierHandler([&](const km::VerifierFailure& failure) { failures.push_back(failure); });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    kernel.Clock().Schedule(kernel.Now() + 2 * km::kTicksPerMillisecond,
                            [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
    LARGE_INTEGER timeout;
    // A 10 s bound guards against a hang; both waits are meant to end far sooner.
    timeout.QuadPart = -10 * km::kTicksPerSecond;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_GE(kernel.Now(), 2 * km::kTicksPerMillisecond);

    KeInitializeEvent(&g_workDone, NotificationEvent, FALSE);
    PDEVICE_OBJECT device = MakeDevice("worker", nullptr);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    IoQueueWorkItem(item, SignalWork, DelayedWorkQueue, item);
    EXPECT_EQ(KeWaitForSingleObject(&g_workDone, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_TRUE(failures.empty());
}

// Waits (up to a generous bound, against hangs) until `done` holds.
template <typename Done>
bool WaitFor(std::mutex& mutex, std::condition_variable& cv, Done done)
{
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), done);
}

// The timer thread sleeps to its earliest deadline: a callback scheduled
// before it must cut that sleep short, and equal due times keep their order.
TEST(RealTimeClock, AnEarlierCallbackWakesTheTimerAndDueOrderHolds)
{
    km::RealTimeClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<char> order;
    auto record = [&](char name) {
        // Records the name under the mutex and wakes the test thread waiting on the count.
        return [&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
            cv.notify_all();
        };
    };
    const km::TimerId far = clock.Schedule(clock.Now() + 3600 * km::kTicksPerSecond, record('x'));
    // Gives the timer thread time to start sleeping toward the hour-long deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the timer is asleep on the far deadline
    const km::Ticks due = clock.Now() + 2 * km::kTicksPerMillisecond;
    clock.Schedule(due, record('a'));
    clock.Schedule(due, record('b'));
    clock.Schedule(due + km::kTicksPerMillisecond, record('c'));
    ASSERT_TRUE(WaitFor(mutex, cv, [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c'}));
    // The far callback never ran, so cancelling it succeeds.
    EXPECT_TRUE(clock.Cancel(far));

    // A step to an absolute time never ends early.
    const km::Ticks target = clock.Now() + 3 * km::kTicksPerMillisecond;
    clock.AdvanceTo(target);
    EXPECT_GE(clock.Now(), target);
}

// A callback that holds the timer thread makes the next one late, and the
// clock says so: the figure the runner reports beside the driver's.
TEST(RealTimeClock, AStalledTimerThreadShowsInItsLateness)
{
    km::RealTimeClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // The first callback schedules the second 1 ms on, then holds the thread
    // for 30 ms: the second is a wake of its own, some 29 ms late.
    auto second = [&] {
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    };
    clock.Schedule(clock.Now() + km::kTicksPerMillisecond, [&] {
        clock.Schedule(clock.Now() + km::kTicksPerMillisecond, second);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
    ASSERT_TRUE(WaitFor(mutex, cv, [&] { return done; }));
    // The first wake is on time. The second is about 29 ms late, so it is the only one beyond 20
    // ms.
    const km::ClockLateness late = clock.Lateness(20 * km::kTicksPerMillisecond);
    EXPECT_EQ(late.wakes, 2u);
    EXPECT_EQ(late.wakesLaterThan, 1u);
    EXPECT_GE(late.max, 28 * km::kTicksPerMillisecond);
    EXPECT_LE(late.median, late.p99);
    EXPECT_LE(late.p99, late.max);
    EXPECT_FALSE(late.realtimePriority);  // not asked for
    // A threshold above the largest lateness counts no late wakes.
    EXPECT_EQ(clock.Lateness(late.max + km::kTicksPerMillisecond).wakesLaterThan, 0u);
}

KIRQL g_dpcIrql;
void CountDpc(KDPC*, PVOID context, PVOID, PVOID)
{
    g_dpcIrql = KeGetCurrentIrql();
    ++*static_cast<int*>(context);
}

// Due 5 ms ahead with a 10 ms period, the timer fires at 5, 15 and 25 ms. After cancelling, no
// further runs follow.
TEST_F(SyncTest, TimersRunTheirDpcAtDispatchLevelOnTheClock)
{
    int runs = 0;
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, CountDpc, &runs);
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -5 * km::kTicksPerMillisecond;
    // KeSetTimerEx returns whether the timer was already set; it was not.
    EXPECT_FALSE(KeSetTimerEx(&timer, due, 10, &dpc));
    K().AdvanceBy(4 * km::kTicksPerMillisecond);
    EXPECT_EQ(runs, 0);
    K().AdvanceBy(km::kTicksPerMillisecond);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(g_dpcIrql, DISPATCH_LEVEL);
    K().AdvanceBy(20 * km::kTicksPerMillisecond);  // periodic: at 15 and 25 ms
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(KeCancelTimer(&timer));
    K().AdvanceBy(50 * km::kTicksPerMillisecond);
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(KeCancelTimer(&timer));

    EXPECT_FALSE(KeSetTimer(&timer, due, &dpc));  // one shot
    // The second KeSetTimer returns TRUE because the timer is still set. Only one run follows,
    // taking runs to 4, and the fired one-shot timer cannot be cancelled.
    EXPECT_TRUE(KeSetTimer(&timer, due, &dpc));   // set again: the first setting is replaced
    K().AdvanceBy(20 * km::kTicksPerMillisecond);
    EXPECT_EQ(runs, 4);
    EXPECT_FALSE(KeCancelTimer(&timer));
}

}  // namespace
