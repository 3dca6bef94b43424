// The machine clock in its two modes.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/km/model.h"

namespace km {

// ---- virtual ------------------------------------------------------------------

namespace {
thread_local int t_callbacksRunning = 0;
}  // namespace

VirtualClock::VirtualClock(CallbackRunner runner) : runner_(std::move(runner)) {}

bool VirtualClock::RunningCallbackOnThisThread()
{
    return t_callbacksRunning > 0;
}

Ticks VirtualClock::Now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

TimerId VirtualClock::Schedule(Ticks dueTime, std::function<void()> callback)
{
    std::lock_guard lock(mutex_);
    TimerId id = nextId_++;
    // Entries with equal due times keep their scheduling order (multimap
    // inserts after existing equal keys).
    queue_.emplace(dueTime, Entry{id, std::move(callback)});
    return id;
}

bool VirtualClock::Cancel(TimerId id)
{
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->second.id == id) {
            queue_.erase(it);
            return true;
        }
    }
    return false;
}

bool VirtualClock::HasScheduled() const
{
    std::lock_guard lock(mutex_);
    return !queue_.empty();
}

VirtualClock::Step VirtualClock::RunNextDue(Ticks limit)
{
    std::unique_lock advance(advanceMutex_, std::try_to_lock);
    if (!advance.owns_lock()) return Step::Busy;
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || queue_.begin()->first > limit) return Step::NothingDue;
        auto it = queue_.begin();
        if (it->first > now_) now_ = it->first;
        callback = std::move(it->second.callback);
        queue_.erase(it);
    }
    ++t_callbacksRunning;
    if (runner_) {
        runner_(callback);
    } else {
        callback();
    }
    --t_callbacksRunning;
    return Step::Ran;
}

bool VirtualClock::AdvanceIdleTo(Ticks time)
{
    std::unique_lock advance(advanceMutex_, std::try_to_lock);
    if (!advance.owns_lock()) return false;
    std::lock_guard lock(mutex_);
    if (!queue_.empty() && queue_.begin()->first <= time) return false;
    if (time > now_) now_ = time;
    return true;
}

void VirtualClock::AdvanceBy(Ticks duration)
{
    std::lock_guard advance(advanceMutex_);
    Ticks target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + duration;
    }
    while (RunNextDue(target) == Step::Ran) {
    }
    std::lock_guard lock(mutex_);
    if (target > now_) now_ = target;
}


// ---- real time ------------------------------------------------------------------
//
// One timer thread runs every callback. It sleeps on a condition variable
// until the absolute monotonic deadline of the earliest entry (steady_clock is
// CLOCK_MONOTONIC, so the wait is a clock_nanosleep-like absolute wait that
// Schedule can cut short); a relative sleep after the callbacks would add
// their run time to every period. The queue is a heap in a reserved vector so
// that the host controller's per-frame Schedule does not allocate.

namespace {

constexpr Ticks kLatenessBucket = 10 * kTicksPerMicrosecond;
constexpr size_t kLatenessBuckets = 10'000;  // 100 ms; later wakes land in the last one
constexpr size_t kQueueReserve = 1024;
constexpr int kTimerPriority = 50;  // above the runner's feeding thread, below kernel threads

int64_t MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

struct RealTimeClock::State {
    struct Entry {
        Ticks due;
        TimerId id;
        std::function<void()> callback;
    };
    // Heap order: earliest due first, equal due times in scheduling order.
    static bool RunsLater(const Entry& a, const Entry& b) { return a.due != b.due ? a.due > b.due : a.id > b.id; }

    CallbackRunner runner;
    const int64_t startNanoseconds = MonotonicNanoseconds();
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::vector<Entry> queue;
    TimerId nextId = 1;
    bool stopping = false;
    bool realtimePriority = false;
    std::vector<uint64_t> lateness = std::vector<uint64_t>(kLatenessBuckets);
    uint64_t wakes = 0;
    Ticks maxLateness = 0;
    std::thread timer;

    Ticks Now() const { return (MonotonicNanoseconds() - startNanoseconds) / 100; }

    std::chrono::steady_clock::time_point Deadline(Ticks due) const
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(startNanoseconds + due * 100));
    }

    void RecordLatenessLocked(Ticks late)
    {
        ++wakes;
        maxLateness = std::max(maxLateness, late);
        ++lateness[std::min<size_t>(size_t(late / kLatenessBucket), kLatenessBuckets - 1)];
    }

    void Run(bool wantPriority)
    {
        if (wantPriority) {
            sched_param param{};
            param.sched_priority = kTimerPriority;
            const bool granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
            std::lock_guard lock(mutex);
            realtimePriority = granted;
        }
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (queue.empty()) {
                wake.wait(lock);
                continue;
            }
            const Ticks due = queue.front().due;
            const Ticks now = Now();
            if (due > now) {
                wake.wait_until(lock, Deadline(due));
                continue;
            }
            // One wake runs what was due when it woke; what falls due while
            // those run is the next wake, measured on its own.
            RecordLatenessLocked(now - due);
            while (!stopping && !queue.empty() && queue.front().due <= now) {
                std::pop_heap(queue.begin(), queue.end(), RunsLater);
                std::function<void()> callback = std::move(queue.back().callback);
                queue.pop_back();
                lock.unlock();
                if (runner) {
                    runner(callback);
                } else {
                    callback();
                }
                callback = nullptr;
                lock.lock();
            }
        }
    }

    Ticks PercentileLocked(double fraction) const
    {
        if (wakes == 0) return 0;
        const uint64_t rank = std::max<uint64_t>(1, uint64_t(std::ceil(fraction * double(wakes))));
        uint64_t seen = 0;
        for (size_t bucket = 0; bucket < lateness.size(); ++bucket) {
            seen += lateness[bucket];
            if (seen >= rank) return std::min(Ticks(bucket) * kLatenessBucket, maxLateness);
        }
        return maxLateness;
    }
};

RealTimeClock::RealTimeClock(CallbackRunner runner, bool realtimePriority) : state_(std::make_unique<State>())
{
    state_->runner = std::move(runner);
    state_->queue.reserve(kQueueReserve);
    state_->timer = std::thread([state = state_.get(), realtimePriority] { state->Run(realtimePriority); });
}

RealTimeClock::~RealTimeClock()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->timer.join();
}

Ticks RealTimeClock::Now() const
{
    return state_->Now();
}

TimerId RealTimeClock::Schedule(Ticks dueTime, std::function<void()> callback)
{
    std::lock_guard lock(state_->mutex);
    const TimerId id = state_->nextId++;
    State::Entry entry{dueTime, id, std::move(callback)};
    // The timer sleeps to the current head's deadline: an earlier entry must
    // cut that sleep short.
    const bool earliest = state_->queue.empty() || State::RunsLater(state_->queue.front(), entry);
    state_->queue.push_back(std::move(entry));
    std::push_heap(state_->queue.begin(), state_->queue.end(), State::RunsLater);
    if (earliest) state_->wake.notify_one();
    return id;
}

bool RealTimeClock::Cancel(TimerId id)
{
    std::lock_guard lock(state_->mutex);
    auto& queue = state_->queue;
    auto it = std::find_if(queue.begin(), queue.end(), [&](const State::Entry& e) { return e.id == id; });
    if (it == queue.end()) return false;
    // The timer may wake for a cancelled head and find nothing due: harmless.
    *it = std::move(queue.back());
    queue.pop_back();
    std::make_heap(queue.begin(), queue.end(), State::RunsLater);
    return true;
}

void RealTimeClock::AdvanceBy(Ticks duration)
{
    AdvanceTo(Now() + duration);
}

void RealTimeClock::AdvanceTo(Ticks time)
{
    const int64_t at = state_->startNanoseconds + time * 100;
    const timespec deadline{time_t(at / 1'000'000'000), long(at % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

ClockLateness RealTimeClock::Lateness(Ticks threshold) const
{
    std::lock_guard lock(state_->mutex);
    ClockLateness result;
    result.wakes = state_->wakes;
    result.median = state_->PercentileLocked(0.5);
    result.p99 = state_->PercentileLocked(0.99);
    result.max = state_->maxLateness;
    result.realtimePriority = state_->realtimePriority;
    // To the bucket: a threshold on a bucket edge counts what reached it.
    const size_t firstLater = size_t((threshold + kLatenessBucket - 1) / kLatenessBucket);
    for (size_t bucket = firstLater; bucket < state_->lateness.size(); ++bucket)
        result.wakesLaterThan += state_->lateness[bucket];
    return result;
}

}  // namespace km
