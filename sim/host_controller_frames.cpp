// The frame timer: the 1 ms bus frame on the machine clock. Start and Stop
// come from the bus model; the timer is one clock callback at a time
// (OnFrameTimer), rescheduled while there is work: URBs held, isochronous
// pipes open or a disconnect scripted. Idle, it stops, so that a kernel wait
// nothing can end is seen as endless; the frames it slept through are run
// when it starts again.
//
// Each callback runs the frames that have ended, in order, under mutex_: per
// microframe the device makes its clock's frames and each pipe's current
// transfer moves one packet, and at the frame's end transfers whose last
// frame it was are finished. A late wake (real time) runs the overdue frames
// one at a time and drops the lock after each to deliver that frame's
// completions; while completions run, CurrentFrame answers the frame the bus
// is at, so that a resubmission joins its queue as on time. Stop waits for a callback
// in flight, unless it is that callback stopping the controller from a
// completion.
#include "sim/host_controller_private.h"

namespace sim {

void HostController::Start()
{
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    nextFrameToProcess_ = uint64_t(clock_.Now() / km::kTicksPerMillisecond);
    WakeTimerLocked();
}

void HostController::Stop()
{
    std::unique_lock lock(mutex_);
    if (!running_) return;
    running_ = false;
    if (timerScheduled_ && clock_.Cancel(timer_)) --liveCallbacks_;
    timerScheduled_ = false;
    // A callback that has fired (running, or waiting for the lock on the timer
    // thread) must be over before the controller can go away, unless this is
    // that callback stopping the controller from a completion.
    const int own = timerThread_ == std::this_thread::get_id() ? 1 : 0;
    timerIdle_.wait(lock, [&] { return liveCallbacks_ == own; });
}

void HostController::ScheduleTimerLocked()
{
    const km::Ticks due = km::Ticks(nextFrameToProcess_ + 1) * km::kTicksPerMillisecond;
    timer_ = clock_.Schedule(due, [this] { OnFrameTimer(); });
    timerScheduled_ = true;
    ++liveCallbacks_;
}

void HostController::WakeTimerLocked()
{
    if (!running_ || timerScheduled_ || !connected_) return;
    // Open isochronous pipes keep the bus busy: the device streams (or drops)
    // its clock's frames whether or not the host has a transfer there.
    if (held_.empty() && pipes_.empty() && !device_.Faults().DisconnectArmed()) return;
    ScheduleTimerLocked();
}

void HostController::OnFrameTimer()
{
    std::unique_lock lock(mutex_);
    timerScheduled_ = false;
    if (!running_) {
        --liveCallbacks_;
        timerIdle_.notify_all();
        return;
    }
    timerThread_ = std::this_thread::get_id();
    // The reserved list, unless a completion runs the clock into this callback
    // again (a virtual-time wait), which then starts with an empty one.
    Deliveries deliveries;
    deliveries.swap(spareDeliveries_);
    for (;;) {
        deliveries.clear();
        std::function<void()> listener;
        const km::Ticks now = clock_.Now();
        // Real time may wake late. Every frame that has ended is run, but one
        // at a time with its completions delivered before the next, so that
        // the driver resubmits in between as it would have on time and the
        // device does not meet frames with nothing queued.
        bool caughtUp = true;
        while (km::Ticks(nextFrameToProcess_ + 1) * km::kTicksPerMillisecond <= now) {
            // A device that is gone has no frames on this bus.
            if (connected_) ProcessFrameLocked(nextFrameToProcess_);
            ++nextFrameToProcess_;
            const km::Ticks frameEnd = km::Ticks(nextFrameToProcess_) * km::kTicksPerMillisecond;
            if (connected_ && device_.Faults().DisconnectDue(frameEnd)) {
                DisconnectLocked(deliveries);
                listener = disconnectListener_;
            }
            if (km::Ticks(nextFrameToProcess_ + 1) * km::kTicksPerMillisecond <= now) {
                caughtUp = false;
                CollectDueLocked(frameEnd, deliveries);
                break;
            }
        }
        if (caughtUp) {
            while (!controlQueue_.empty()) {
                std::unique_ptr<Transfer> transfer = std::move(controlQueue_.front());
                controlQueue_.pop_front();
                ForgetHeldLocked(transfer->urb);
                ExecuteLocked(transfer->urb, deliveries);
                deliveries.push_back({transfer->urb, transfer->done});
                RecycleLocked(std::move(transfer));
            }
            CollectDueLocked(now, deliveries);
        }
        // While these completions run, the bus's frame number is the frame it
        // is at, not the wall clock's (the same on time; behind after a late
        // wake, or if a completion is held up on the way to its resubmission):
        // a resubmission joins its queue as it would have on time.
        catchUpFrame_ = nextFrameToProcess_;
        lock.unlock();
        Deliver(deliveries);
        if (listener) listener();
        lock.lock();
        catchUpFrame_ = kNoCatchUp;
        if (caughtUp || !running_) break;
    }
    deliveries.clear();
    if (deliveries.capacity() > spareDeliveries_.capacity()) deliveries.swap(spareDeliveries_);
    timerThread_ = {};
    // Completions may have resubmitted: keep going while there is work.
    WakeTimerLocked();
    --liveCallbacks_;
    timerIdle_.notify_all();
}

void HostController::ProcessFrameLocked(uint64_t frame)
{
    // An unplugged device is no longer clocked from this port (it may be
    // plugged into another one).
    if (!connected_) return;
    for (uint32_t micro = 0; micro < kMicroframesPerFrame; ++micro) {
        const uint64_t microframe = frame * kMicroframesPerFrame + micro;
        device_.BeginMicroframe();
        for (const auto& pipe : pipes_) {
            if (pipe->schedule.empty()) continue;
            Transfer& transfer = *pipe->schedule.front();
            if (microframe < transfer.startMicroframe) continue;
            const uint64_t offset = microframe - transfer.startMicroframe;
            if (offset % pipe->periodMicroframes != 0) continue;
            const uint64_t packet = offset / pipe->periodMicroframes;
            if (packet < transfer.accessed.size()) ProcessPacketLocked(transfer, uint32_t(packet));
        }
        device_.EndMicroframe();
    }
    const uint64_t frameEnd = (frame + 1) * kMicroframesPerFrame;
    for (const auto& pipe : pipes_) {
        while (!pipe->schedule.empty() && pipe->schedule.front()->endMicroframe <= frameEnd) {
            std::unique_ptr<Transfer> transfer = std::move(pipe->schedule.front());
            pipe->schedule.erase(pipe->schedule.begin());
            FinishIsoLocked(std::move(transfer));
        }
    }
}

}  // namespace sim
