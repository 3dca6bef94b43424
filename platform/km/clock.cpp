// The machine clock in its two modes.
#include <chrono>
#include <thread>

#include "platform/km/model.h"

namespace km {

// ---- virtual ------------------------------------------------------------------

VirtualClock::VirtualClock(CallbackRunner runner) : runner_(std::move(runner)) {}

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
    if (runner_) {
        runner_(callback);
    } else {
        callback();
    }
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

struct RealTimeClock::State {
    CallbackRunner runner;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<Ticks, std::pair<TimerId, std::function<void()>>> queue;
    TimerId nextId = 1;
    bool stopping = false;
    std::thread timer;

    Ticks Now() const
    {
        auto elapsed = std::chrono::steady_clock::now() - start;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
    }

    // Every millisecond, runs what has fallen due.
    void Run()
    {
        std::unique_lock lock(mutex);
        while (!stopping) {
            wake.wait_for(lock, std::chrono::milliseconds(1));
            while (!stopping && !queue.empty() && queue.begin()->first <= Now()) {
                auto callback = std::move(queue.begin()->second.second);
                queue.erase(queue.begin());
                lock.unlock();
                if (runner) {
                    runner(callback);
                } else {
                    callback();
                }
                lock.lock();
            }
        }
    }
};

RealTimeClock::RealTimeClock(CallbackRunner runner) : state_(std::make_unique<State>())
{
    state_->runner = std::move(runner);
    state_->timer = std::thread([state = state_.get()] { state->Run(); });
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
    TimerId id = state_->nextId++;
    state_->queue.emplace(dueTime, std::make_pair(id, std::move(callback)));
    return id;
}

bool RealTimeClock::Cancel(TimerId id)
{
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->queue.begin(); it != state_->queue.end(); ++it) {
        if (it->second.first == id) {
            state_->queue.erase(it);
            return true;
        }
    }
    return false;
}

void RealTimeClock::AdvanceBy(Ticks duration)
{
    std::this_thread::sleep_for(std::chrono::nanoseconds(duration * 100));
}

}  // namespace km
