// A virtual machine clock for the USB tests, so they run without the kernel
// model: time moves only in AdvanceBy, running callbacks in time order. With a
// lateness set, each callback runs that long after its due time, as on a real
// clock whose thread woke late.
#pragma once

#include <map>
#include <utility>

#include "platform/km/clock.h"

namespace usbtest {

class TestClock final : public km::MachineClock {
  public:
    km::ClockMode Mode() const override { return km::ClockMode::Virtual; }
    km::Ticks Now() const override { return now_; }
    km::TimerId Schedule(km::Ticks dueTime, std::function<void()> callback) override
    {
        const km::TimerId id = nextId_++;
        timers_.emplace(std::make_pair(dueTime, id), std::move(callback));
        return id;
    }
    bool Cancel(km::TimerId id) override
    {
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->first.second == id) {
                timers_.erase(it);
                return true;
            }
        }
        return false;
    }
    void AdvanceBy(km::Ticks duration) override
    {
        const km::Ticks end = now_ + duration;
        while (!timers_.empty() && timers_.begin()->first.first <= end) {
            auto node = timers_.extract(timers_.begin());
            if (node.key().first + lateness_ > now_) now_ = node.key().first + lateness_;
            node.mapped()();
        }
        if (end > now_) now_ = end;
    }
    void SetLateness(km::Ticks lateness) { lateness_ = lateness; }
    // Time passes without running anything, as for a thread held up.
    void Jump(km::Ticks duration) { now_ += duration; }

  private:
    km::Ticks now_ = 0;
    km::Ticks lateness_ = 0;
    km::TimerId nextId_ = 1;
    std::map<std::pair<km::Ticks, km::TimerId>, std::function<void()>> timers_;
};

}  // namespace usbtest
