// The host controller's URB lifetime: what comes in (Submit, Cancel,
// Disconnect, from the bus PDO's IRP layer on any thread) and how each held
// URB leaves exactly once. Everything is done under mutex_; completion
// routines are collected into a list (Deliveries) and called after the lock
// is dropped, because they resubmit.
//
// The rest: host_controller_frames.cpp (the frame timer on the machine
// clock), host_controller_iso.cpp (isochronous queues per pipe, packets and
// completion times), host_controller_control.cpp (URB dispatch, configuration
// and pipes, control requests to the device).
#include <algorithm>

#include "sim/host_controller_private.h"
#include "sim/uac2_descriptors.h"

namespace sim {

HostController::HostController(km::MachineClock& clock, Uac2Device& device) : clock_(clock), device_(device)
{
    constexpr size_t kReserve = 256;  // far more than the URBs a client keeps in flight
    held_.reserve(kReserve);
    finished_.reserve(kReserve);
    spare_.reserve(kReserve);
    spareDeliveries_.reserve(kReserve);
    device_.Faults().SetDisconnectArmedListener([this] {
        std::lock_guard lock(mutex_);
        WakeTimerLocked();
    });
}

const std::vector<uint8_t>& HostController::DeviceDescriptor() const
{
    return DeviceDescriptorBytes();
}

std::u16string HostController::ProductName() const
{
    return kProductName;
}

void HostController::BusReset()
{
    device_.BusReset();
}

HostController::~HostController()
{
    device_.Faults().SetDisconnectArmedListener({});
    Stop();
}

SubmitResult HostController::Submit(URB* urb, UrbCompletion done)
{
    Deliveries deliveries;
    SubmitResult result = SubmitResult::Completed;
    {
        std::lock_guard lock(mutex_);
        if (FindHeldLocked(urb) != nullptr) return SubmitResult::Rejected;
        if (!connected_) {
            urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        } else if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            const USBD_STATUS status = SubmitIsoLocked(urb, done, deliveries);
            if (status == USBD_STATUS_PENDING) {
                result = SubmitResult::Pending;
            } else {
                urb->UrbHeader.Status = status;
            }
        } else if (controlMode_ == ControlCompletionMode::Pending) {
            std::unique_ptr<Transfer> transfer = NewTransferLocked();
            transfer->urb = urb;
            transfer->done = done;
            transfer->sequence = NextSequence();
            held_.push_back(transfer.get());
            controlQueue_.push_back(std::move(transfer));
            urb->UrbHeader.Status = USBD_STATUS_PENDING;
            if (done.accepted) done.accepted(done.context, urb);
            result = SubmitResult::Pending;
        } else {
            ExecuteLocked(urb, deliveries);
        }
        WakeTimerLocked();
    }
    // Requests that replace pipes complete the transfers still on them; an
    // isochronous URB finished at submission completes here, on this thread.
    Deliver(deliveries);
    return result;
}

void HostController::Deliver(const Deliveries& deliveries)
{
    for (const Delivery& d : deliveries) {
        if (d.done.routine) d.done.routine(d.done.context, d.urb);
    }
}

// ------------------------------------------------------------------ transfer records

// Submissions and completions run every frame on the clock's thread: records
// are recycled and the containers reserved, so that steady streaming does not
// allocate.
std::unique_ptr<HostController::Transfer> HostController::NewTransferLocked()
{
    if (spare_.empty()) {
        auto transfer = std::make_unique<Transfer>();
        transfer->accessed.reserve(kMaxIsoPackets);
        return transfer;
    }
    std::unique_ptr<Transfer> transfer = std::move(spare_.back());
    spare_.pop_back();
    return transfer;
}

void HostController::RecycleLocked(std::unique_ptr<Transfer> transfer)
{
    std::vector<bool> accessed = std::move(transfer->accessed);
    *transfer = Transfer{};
    accessed.clear();
    transfer->accessed = std::move(accessed);
    spare_.push_back(std::move(transfer));
}

HostController::Transfer* HostController::FindHeldLocked(const URB* urb) const
{
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Transfer* t) { return t->urb == urb; });
    return it == held_.end() ? nullptr : *it;
}

void HostController::ForgetHeldLocked(const URB* urb)
{
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Transfer* t) { return t->urb == urb; });
    if (it != held_.end()) held_.erase(it);
}

// ------------------------------------------------------------------ cancel, disconnect

void HostController::CancelLocked(Transfer& transfer, USBD_STATUS status, Deliveries& out)
{
    URB* urb = transfer.urb;
    std::unique_ptr<Transfer> owned;
    auto take = [&](auto& container) {
        auto it = std::find_if(container.begin(), container.end(), [&](const auto& t) { return t.get() == &transfer; });
        owned = std::move(*it);
        container.erase(it);
    };
    switch (transfer.place) {
        case Transfer::Place::Control:
            take(controlQueue_);
            urb->UrbHeader.Status = status;
            break;
        case Transfer::Place::Scheduled: {
            take(transfer.pipe->schedule);
            _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
            ULONG errors = 0;
            for (uint32_t packet = 0; packet < owned->accessed.size(); ++packet) {
                if (!owned->accessed[packet]) iso.IsoPacket[packet].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
                if (USBD_ERROR(iso.IsoPacket[packet].Status)) ++errors;
            }
            iso.ErrorCount = errors;
            iso.Hdr.Status = status;
            break;
        }
        case Transfer::Place::Finished:
            take(finished_);  // its frames are over: it completes with its own result
            break;
        case Transfer::Place::Lost:
            take(lost_);
            urb->UrbHeader.Status = status;
            break;
    }
    ForgetHeldLocked(urb);
    out.push_back({urb, owned->done});
    RecycleLocked(std::move(owned));
}

void HostController::CancelPipeLocked(Pipe& pipe, USBD_STATUS status, Deliveries& out)
{
    std::vector<Transfer*> victims;
    for (Transfer* transfer : held_) {
        if (transfer->pipe != &pipe) continue;
        // A finished transfer that ignores cancellation keeps its completion
        // time even when its pipe is aborted or closed under it.
        if (transfer->ignoresCancel && transfer->place == Transfer::Place::Finished) {
            transfer->pipe = nullptr;
            continue;
        }
        victims.push_back(transfer);
    }
    std::ranges::sort(victims, {}, &Transfer::sequence);
    for (Transfer* transfer : victims) CancelLocked(*transfer, status, out);
}

bool HostController::Cancel(URB* urb, const void* context)
{
    Deliveries deliveries;
    {
        std::lock_guard lock(mutex_);
        Transfer* transfer = FindHeldLocked(urb);
        if (transfer == nullptr || (context != nullptr && transfer->done.context != context)) return false;
        if (transfer->ignoresCancel) return false;
        CancelLocked(*transfer, USBD_STATUS_CANCELED, deliveries);
    }
    Deliver(deliveries);
    return true;
}

void HostController::DisconnectLocked(Deliveries& out)
{
    connected_ = false;
    std::vector<Transfer*> all = held_;
    std::ranges::sort(all, {}, &Transfer::sequence);
    for (Transfer* transfer : all) CancelLocked(*transfer, USBD_STATUS_DEVICE_GONE, out);
    interfacePipes_.clear();
    pipes_.clear();
    configurationToken_.reset();
}

void HostController::Disconnect()
{
    Deliveries deliveries;
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        if (!connected_) return;
        DisconnectLocked(deliveries);
        listener = disconnectListener_;
    }
    Deliver(deliveries);
    if (listener) listener();
}

void HostController::SetDisconnectListener(std::function<void()> listener)
{
    std::lock_guard lock(mutex_);
    disconnectListener_ = std::move(listener);
}

bool HostController::Connected() const
{
    std::lock_guard lock(mutex_);
    return connected_;
}

void HostController::SetControlCompletion(ControlCompletionMode mode)
{
    std::lock_guard lock(mutex_);
    controlMode_ = mode;
}

uint32_t HostController::CurrentFrame() const
{
    return uint32_t(BusFrame());
}

uint64_t HostController::BusFrame() const
{
    const uint64_t catchUp = catchUpFrame_;
    return catchUp != kNoCatchUp ? catchUp : uint64_t(clock_.Now() / km::kTicksPerMillisecond);
}

size_t HostController::HeldUrbs() const
{
    std::lock_guard lock(mutex_);
    return held_.size();
}

}  // namespace sim
