#include "sim/host_controller.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/usb/usbd_lib.h"
#include "sim/uac2_descriptors.h"

namespace sim {

struct HostController::Pipe {
    uint8_t endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    uint16_t maxPacketSize = 0;
    uint32_t periodMicroframes = 1;  // one packet every this many microframes
    std::vector<std::unique_ptr<Transfer>> schedule;  // in start order; reserved, a few long
    uint64_t nextMicroframe = 0;  // first microframe after the last scheduled transfer
    km::Ticks lastDue = 0;        // completions of one endpoint stay in order
};

struct HostController::Transfer {
    enum class Place { Control, Scheduled, Finished, Lost };
    URB* urb = nullptr;
    UrbCompletion done;
    uint64_t sequence = 0;
    Place place = Place::Control;
    Pipe* pipe = nullptr;
    uint64_t startMicroframe = 0;
    uint64_t endMicroframe = 0;  // exclusive, a frame boundary
    std::vector<bool> accessed;  // per packet: the bus slot has passed
    std::optional<IsoFault> fault;
    km::Ticks delay = 0;
    bool lost = false;
    bool ignoresCancel = false;
    bool stalled = false;
    km::Ticks due = 0;
};

namespace {

constexpr uint8_t kRequestTypeClass = 0x20;
constexpr uint8_t kRequestTypeVendor = 0x40;

bool HeaderAtLeast(const URB* urb, size_t length)
{
    return urb->UrbHeader.Length >= length;
}

// Bytes between a packet's offset and the next packet's (or the buffer end).
ULONG PacketRoom(const _URB_ISOCH_TRANSFER& iso, uint32_t packet)
{
    const ULONG end = packet + 1 < iso.NumberOfPackets ? iso.IsoPacket[packet + 1].Offset : iso.TransferBufferLength;
    return end - iso.IsoPacket[packet].Offset;
}

std::vector<const USB_ENDPOINT_DESCRIPTOR*> EndpointsOf(const std::vector<uint8_t>& config,
                                                        const USB_INTERFACE_DESCRIPTOR& interface)
{
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
    const uint8_t* position = reinterpret_cast<const uint8_t*>(&interface) + interface.bLength;
    const uint8_t* end = config.data() + config.size();
    while (end - position >= 2 && position[0] >= 2 && position[0] <= end - position &&
           position[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
        if (position[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && position[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR))
            endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(position));
        position += position[0];
    }
    return endpoints;
}

const USB_INTERFACE_DESCRIPTOR* DeviceInterface(const std::vector<uint8_t>& config, uint8_t number, uint8_t setting)
{
    return UsbdParseInterfaceDescriptorBounded(reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(config.data()),
                                               config.size(), nullptr, number, setting, -1, -1, -1);
}

uint8_t DeviceInterfaceCount(const std::vector<uint8_t>& config)
{
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return 0;
    return reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(config.data())->bNumInterfaces;
}

}  // namespace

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

HostController::~HostController()
{
    device_.Faults().SetDisconnectArmedListener({});
    Stop();
}

// ------------------------------------------------------------------ timeline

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
                // Until the bus has caught up, its frame number is the one it
                // is at, not the wall clock's: a resubmission joins its queue
                // as it would have on time.
                catchUpFrame_ = nextFrameToProcess_;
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

void HostController::ProcessPacketLocked(Transfer& transfer, uint32_t packet)
{
    _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR& descriptor = iso.IsoPacket[packet];
    transfer.accessed[packet] = true;
    const Pipe& pipe = *transfer.pipe;
    const bool in = USB_ENDPOINT_DIRECTION_IN(pipe.endpoint);

    if (transfer.fault && (transfer.fault->packetIndex < 0 || uint32_t(transfer.fault->packetIndex) == packet)) {
        descriptor.Status = transfer.fault->packetStatus;
        if (in) descriptor.Length = 0;
        return;
    }
    if (device_.EndpointHalted(pipe.endpoint)) {
        transfer.stalled = true;
        descriptor.Status = USBD_STATUS_STALL_PID;
        if (in) descriptor.Length = 0;
        return;
    }
    uint8_t* data = static_cast<uint8_t*>(iso.TransferBuffer) + descriptor.Offset;
    const ULONG room = PacketRoom(iso, packet);
    if (in) {
        descriptor.Length = ULONG(device_.IsoInPacket(pipe.endpoint, data, room));
    } else {
        device_.IsoOutPacket(pipe.endpoint, data, room);
    }
    descriptor.Status = USBD_STATUS_SUCCESS;
}

void HostController::FinishIsoLocked(std::unique_ptr<Transfer> transfer)
{
    _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
    // The packet count is the one taken at submission, whatever the URB says now.
    const uint32_t packets = uint32_t(transfer->accessed.size());
    ULONG errors = 0;
    ULONG bytes = 0;
    for (uint32_t packet = 0; packet < packets; ++packet) {
        if (!transfer->accessed[packet]) iso.IsoPacket[packet].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        if (USBD_ERROR(iso.IsoPacket[packet].Status)) {
            ++errors;
        } else {
            bytes += USB_ENDPOINT_DIRECTION_IN(transfer->pipe->endpoint) ? iso.IsoPacket[packet].Length
                                                                         : PacketRoom(iso, packet);
        }
    }
    iso.ErrorCount = errors;
    iso.TransferBufferLength = bytes;
    if (transfer->fault && transfer->fault->urbStatus) {
        iso.Hdr.Status = *transfer->fault->urbStatus;
    } else if (transfer->stalled) {
        iso.Hdr.Status = USBD_STATUS_STALL_PID;
    } else {
        iso.Hdr.Status = errors == packets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
    }

    if (transfer->lost) {
        transfer->place = Transfer::Place::Lost;
        lost_.push_back(std::move(transfer));
        return;
    }
    Pipe& pipe = *transfer->pipe;
    const km::Ticks frameEnd = km::Ticks(transfer->endMicroframe / kMicroframesPerFrame) * km::kTicksPerMillisecond;
    transfer->due = std::max(frameEnd + transfer->delay, pipe.lastDue);
    pipe.lastDue = transfer->due;
    transfer->place = Transfer::Place::Finished;
    // Kept in completion order (due time, then submission order) as they come.
    auto at = std::upper_bound(finished_.begin(), finished_.end(), transfer, [](const auto& a, const auto& b) {
        return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
    });
    finished_.insert(at, std::move(transfer));
}

void HostController::CollectDueLocked(km::Ticks now, Deliveries& out)
{
    auto firstLater = std::find_if(finished_.begin(), finished_.end(), [&](const auto& t) { return t->due > now; });
    for (auto it = finished_.begin(); it != firstLater; ++it) {
        ForgetHeldLocked((*it)->urb);
        out.push_back({(*it)->urb, (*it)->done});
        RecycleLocked(std::move(*it));
    }
    finished_.erase(finished_.begin(), firstLater);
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

// ------------------------------------------------------------------ submission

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
            const USBD_STATUS status = SubmitIsoLocked(urb, done);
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
    // Requests that replace pipes complete the transfers still on them.
    Deliver(deliveries);
    return result;
}

USBD_STATUS HostController::SubmitIsoLocked(URB* urb, UrbCompletion done)
{
    if (!HeaderAtLeast(urb, offsetof(_URB_ISOCH_TRANSFER, IsoPacket))) return USBD_STATUS_INVALID_PARAMETER;
    _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    Pipe* pipe = FindPipeLocked(iso.PipeHandle);
    if (pipe == nullptr || pipe->type != UsbdPipeTypeIsochronous) return USBD_STATUS_INVALID_PIPE_HANDLE;

    const uint32_t packets = iso.NumberOfPackets;
    const uint32_t period = pipe->periodMicroframes;
    if (packets == 0 || packets > kMaxIsoPackets || !HeaderAtLeast(urb, GET_ISO_URB_SIZE(packets)))
        return USBD_STATUS_INVALID_PARAMETER;
    // A transfer covers whole frames.
    if (period < kMicroframesPerFrame && (packets * period) % kMicroframesPerFrame != 0)
        return USBD_STATUS_INVALID_PARAMETER;
    if (iso.TransferBufferLength > 0 && iso.TransferBuffer == nullptr) return USBD_STATUS_INVALID_PARAMETER;
    for (uint32_t packet = 0; packet < packets; ++packet) {
        const ULONG offset = iso.IsoPacket[packet].Offset;
        const ULONG next = packet + 1 < packets ? iso.IsoPacket[packet + 1].Offset : iso.TransferBufferLength;
        if (offset > next || next > iso.TransferBufferLength) return USBD_STATUS_INVALID_PARAMETER;
        if (USB_ENDPOINT_DIRECTION_OUT(pipe->endpoint) && next - offset > pipe->maxPacketSize)
            return USBD_STATUS_INVALID_PARAMETER;
    }

    const uint64_t currentFrame = BusFrame();
    const uint64_t earliest = (currentFrame + 1) * kMicroframesPerFrame;
    uint64_t start;
    if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        start = std::max(pipe->nextMicroframe, earliest);
    } else {
        start = uint64_t(iso.StartFrame) * kMicroframesPerFrame;
        if (start < std::max(pipe->nextMicroframe, earliest) || iso.StartFrame > currentFrame + kMaxIsoPackets)
            return USBD_STATUS_BAD_START_FRAME;
    }
    const uint64_t span = uint64_t(packets) * period;
    const uint64_t end = start + (span + kMicroframesPerFrame - 1) / kMicroframesPerFrame * kMicroframesPerFrame;

    std::unique_ptr<Transfer> transfer = NewTransferLocked();
    transfer->urb = urb;
    transfer->done = done;
    transfer->sequence = NextSequence();
    transfer->place = Transfer::Place::Scheduled;
    transfer->pipe = pipe;
    transfer->startMicroframe = start;
    transfer->endMicroframe = end;
    transfer->accessed.assign(packets, false);
    transfer->fault = device_.Faults().TakeIsoFault(pipe->endpoint);
    transfer->delay = device_.Faults().TakeCompletionDelay(pipe->endpoint);
    transfer->lost = device_.Faults().TakeLostTransfer(pipe->endpoint);
    transfer->ignoresCancel = device_.Faults().TakeIgnoredCancel(pipe->endpoint);

    iso.StartFrame = ULONG(start / kMicroframesPerFrame);
    iso.ErrorCount = 0;
    for (uint32_t packet = 0; packet < packets; ++packet) {
        iso.IsoPacket[packet].Status = USBD_STATUS_PENDING;
        if (USB_ENDPOINT_DIRECTION_IN(pipe->endpoint)) iso.IsoPacket[packet].Length = 0;
    }
    iso.Hdr.Status = USBD_STATUS_PENDING;
    pipe->nextMicroframe = end;
    held_.push_back(transfer.get());
    pipe->schedule.push_back(std::move(transfer));
    if (done.accepted) done.accepted(done.context, urb);
    return USBD_STATUS_PENDING;
}

void HostController::ExecuteLocked(URB* urb, Deliveries& out)
{
    USBD_STATUS status;
    if (!connected_) {
        status = USBD_STATUS_DEVICE_GONE;
    } else {
        switch (urb->UrbHeader.Function) {
            case URB_FUNCTION_SELECT_CONFIGURATION:
                status = SelectConfigurationLocked(urb, out);
                break;
            case URB_FUNCTION_SELECT_INTERFACE:
                status = SelectInterfaceLocked(urb, out);
                break;
            case URB_FUNCTION_ABORT_PIPE:
            case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            case URB_FUNCTION_SYNC_RESET_PIPE:
            case URB_FUNCTION_SYNC_CLEAR_STALL:
                status = PipeRequestLocked(urb, out);
                break;
            case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
                if (!HeaderAtLeast(urb, sizeof(_URB_GET_CURRENT_FRAME_NUMBER))) {
                    status = USBD_STATUS_INVALID_PARAMETER;
                } else {
                    urb->UrbGetCurrentFrameNumber.FrameNumber = CurrentFrame();
                    status = USBD_STATUS_SUCCESS;
                }
                break;
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
                status = DescriptorRequestLocked(urb);
                break;
            case URB_FUNCTION_CLASS_DEVICE:
            case URB_FUNCTION_CLASS_INTERFACE:
            case URB_FUNCTION_CLASS_ENDPOINT:
            case URB_FUNCTION_CLASS_OTHER:
            case URB_FUNCTION_VENDOR_DEVICE:
            case URB_FUNCTION_VENDOR_INTERFACE:
            case URB_FUNCTION_VENDOR_ENDPOINT:
            case URB_FUNCTION_VENDOR_OTHER:
                status = VendorClassRequestLocked(urb);
                break;
            case URB_FUNCTION_CONTROL_TRANSFER:
                status = ControlTransferLocked(urb);
                break;
            default:
                status = USBD_STATUS_INVALID_URB_FUNCTION;
                break;
        }
    }
    urb->UrbHeader.Status = status;
}

// ------------------------------------------------------------------ configuration and pipes

HostController::Pipe* HostController::FindPipeLocked(USBD_PIPE_HANDLE handle)
{
    // Handles come from the client: compared, never dereferenced.
    for (const auto& pipe : pipes_) {
        if (pipe.get() == handle) return pipe.get();
    }
    return nullptr;
}

void HostController::CloseInterfaceLocked(uint8_t interfaceNumber, Deliveries& out)
{
    auto it = interfacePipes_.find(interfaceNumber);
    if (it == interfacePipes_.end()) return;
    for (Pipe* pipe : it->second) {
        CancelPipeLocked(*pipe, USBD_STATUS_CANCELED, out);
        std::erase_if(pipes_, [&](const auto& p) { return p.get() == pipe; });
    }
    interfacePipes_.erase(it);
}

bool HostController::OpenInterfaceLocked(const USB_INTERFACE_DESCRIPTOR& descriptor, USBD_INTERFACE_INFORMATION* info,
                                         Deliveries& out)
{
    const std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints = EndpointsOf(device_.ConfigurationDescriptor(), descriptor);
    if (info->Length < GET_USBD_INTERFACE_SIZE(ULONG(endpoints.size()))) return false;
    CloseInterfaceLocked(descriptor.bInterfaceNumber, out);

    info->Class = descriptor.bInterfaceClass;
    info->SubClass = descriptor.bInterfaceSubClass;
    info->Protocol = descriptor.bInterfaceProtocol;
    info->InterfaceHandle = configurationToken_.get() + 1 + descriptor.bInterfaceNumber;
    info->NumberOfPipes = ULONG(endpoints.size());
    std::vector<Pipe*>& opened = interfacePipes_[descriptor.bInterfaceNumber];
    for (size_t i = 0; i < endpoints.size(); ++i) {
        const USB_ENDPOINT_DESCRIPTOR& e = *endpoints[i];
        auto pipe = std::make_unique<Pipe>();
        pipe->schedule.reserve(32);
        pipe->endpoint = e.bEndpointAddress;
        pipe->type = USBD_PIPE_TYPE(e.bmAttributes & USB_ENDPOINT_TYPE_MASK);
        // High-bandwidth endpoints carry up to 3 transactions per microframe.
        pipe->maxPacketSize = uint16_t((e.wMaxPacketSize & 0x7FF) * (1 + ((e.wMaxPacketSize >> 11) & 3)));
        const uint8_t interval = std::clamp<uint8_t>(e.bInterval, 1, 16);
        pipe->periodMicroframes = 1u << (interval - 1);

        USBD_PIPE_INFORMATION& p = info->Pipes[i];
        p.MaximumPacketSize = pipe->maxPacketSize;
        p.EndpointAddress = e.bEndpointAddress;
        p.Interval = e.bInterval;
        p.PipeType = pipe->type;
        p.PipeHandle = pipe.get();
        if (p.MaximumTransferSize == 0) p.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        opened.push_back(pipe.get());
        pipes_.push_back(std::move(pipe));
    }
    return true;
}

USBD_STATUS HostController::SelectConfigurationLocked(URB* urb, Deliveries& out)
{
    if (!HeaderAtLeast(urb, offsetof(_URB_SELECT_CONFIGURATION, Interface))) return USBD_STATUS_INVALID_PARAMETER;
    _URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
    ULONG none = 0;
    if (select.ConfigurationDescriptor == nullptr) {
        while (!interfacePipes_.empty()) CloseInterfaceLocked(interfacePipes_.begin()->first, out);
        configurationToken_.reset();
        select.ConfigurationHandle = nullptr;
        return DeviceRequestLocked({0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, nullptr, &none);
    }

    // Check every interface entry before anything changes.
    const uint8_t count = DeviceInterfaceCount(device_.ConfigurationDescriptor());
    if (select.ConfigurationDescriptor->bNumInterfaces != count) return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    std::vector<std::pair<USBD_INTERFACE_INFORMATION*, const USB_INTERFACE_DESCRIPTOR*>> entries;
    uint8_t* position = reinterpret_cast<uint8_t*>(&select.Interface);
    const uint8_t* end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
    for (uint8_t i = 0; i < count; ++i) {
        if (end - position < ptrdiff_t(GET_USBD_INTERFACE_SIZE(0))) return USBD_STATUS_BUFFER_TOO_SMALL;
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(position);
        if (info->Length < GET_USBD_INTERFACE_SIZE(0) || info->Length > end - position)
            return USBD_STATUS_INVALID_PARAMETER;
        const USB_INTERFACE_DESCRIPTOR* descriptor = DeviceInterface(device_.ConfigurationDescriptor(), info->InterfaceNumber, info->AlternateSetting);
        if (descriptor == nullptr) return USBD_STATUS_INTERFACE_NOT_FOUND;
        if (info->Length < GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints)) return USBD_STATUS_BUFFER_TOO_SMALL;
        entries.emplace_back(info, descriptor);
        position += info->Length;
    }

    const USBD_STATUS status = DeviceRequestLocked({0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, nullptr, &none);
    if (!USBD_SUCCESS(status)) return USBD_STATUS_SET_CONFIG_FAILED;
    while (!interfacePipes_.empty()) CloseInterfaceLocked(interfacePipes_.begin()->first, out);
    configurationToken_ = std::make_unique<uint8_t[]>(8);
    for (auto& [info, descriptor] : entries) OpenInterfaceLocked(*descriptor, info, out);
    select.ConfigurationHandle = configurationToken_.get();
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS HostController::SelectInterfaceLocked(URB* urb, Deliveries& out)
{
    if (!HeaderAtLeast(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(0))) return USBD_STATUS_INVALID_PARAMETER;
    _URB_SELECT_INTERFACE& select = urb->UrbSelectInterface;
    if (configurationToken_ == nullptr || select.ConfigurationHandle != configurationToken_.get())
        return USBD_STATUS_INVALID_PARAMETER;
    USBD_INTERFACE_INFORMATION& info = select.Interface;
    if (info.Length < GET_USBD_INTERFACE_SIZE(0) ||
        urb->UrbHeader.Length < offsetof(_URB_SELECT_INTERFACE, Interface) + info.Length)
        return USBD_STATUS_INVALID_PARAMETER;
    const USB_INTERFACE_DESCRIPTOR* descriptor = DeviceInterface(device_.ConfigurationDescriptor(), info.InterfaceNumber, info.AlternateSetting);
    if (descriptor == nullptr) return USBD_STATUS_INTERFACE_NOT_FOUND;
    if (info.Length < GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints)) return USBD_STATUS_BUFFER_TOO_SMALL;

    ULONG none = 0;
    const USBD_STATUS status = DeviceRequestLocked(
        {0x01, USB_REQUEST_SET_INTERFACE, info.AlternateSetting, info.InterfaceNumber, 0}, nullptr, &none);
    if (!USBD_SUCCESS(status)) return status;
    OpenInterfaceLocked(*descriptor, &info, out);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS HostController::PipeRequestLocked(URB* urb, Deliveries& out)
{
    if (!HeaderAtLeast(urb, sizeof(_URB_PIPE_REQUEST))) return USBD_STATUS_INVALID_PARAMETER;
    Pipe* pipe = FindPipeLocked(urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) return USBD_STATUS_INVALID_PIPE_HANDLE;
    const USHORT function = urb->UrbHeader.Function;
    if (function == URB_FUNCTION_ABORT_PIPE) {
        CancelPipeLocked(*pipe, USBD_STATUS_CANCELED, out);
        return USBD_STATUS_SUCCESS;
    }
    if (function != URB_FUNCTION_SYNC_CLEAR_STALL) {
        pipe->nextMicroframe = 0;  // the next ASAP transfer starts a fresh stream
        pipe->lastDue = 0;
    }
    if (function != URB_FUNCTION_SYNC_RESET_PIPE) {
        ULONG none = 0;
        return DeviceRequestLocked({0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe->endpoint, 0},
                                   nullptr, &none);
    }
    return USBD_STATUS_SUCCESS;
}

// ------------------------------------------------------------------ control requests

USBD_STATUS HostController::DeviceRequestLocked(const SetupPacket& setup, void* buffer, ULONG* length)
{
    // The device works on its own copy, as the bus would.
    std::vector<uint8_t> data(setup.wLength);
    const bool in = (setup.bmRequestType & 0x80) != 0;
    if (!in && setup.wLength > 0) std::memcpy(data.data(), buffer, setup.wLength);
    const ControlResult result = device_.Control(setup, data.data());
    if (result.stalled) {
        *length = 0;
        return USBD_STATUS_STALL_PID;
    }
    if (in && result.length > 0) std::memcpy(buffer, data.data(), result.length);
    *length = ULONG(in ? result.length : setup.wLength);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS HostController::DescriptorRequestLocked(URB* urb)
{
    if (!HeaderAtLeast(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST))) return USBD_STATUS_INVALID_PARAMETER;
    _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
    if (r.TransferBufferLength > 0xFFFF || (r.TransferBufferLength > 0 && r.TransferBuffer == nullptr))
        return USBD_STATUS_INVALID_PARAMETER;
    uint8_t recipient = 0;
    if (r.Hdr.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE) recipient = 1;
    if (r.Hdr.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT) recipient = 2;
    const SetupPacket setup{uint8_t(0x80 | recipient), USB_REQUEST_GET_DESCRIPTOR,
                            uint16_t((r.DescriptorType << 8) | r.Index), r.LanguageId,
                            uint16_t(r.TransferBufferLength)};
    return DeviceRequestLocked(setup, r.TransferBuffer, &r.TransferBufferLength);
}

USBD_STATUS HostController::VendorClassRequestLocked(URB* urb)
{
    if (!HeaderAtLeast(urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST))) return USBD_STATUS_INVALID_PARAMETER;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
    if (r.TransferBufferLength > 0xFFFF || (r.TransferBufferLength > 0 && r.TransferBuffer == nullptr))
        return USBD_STATUS_INVALID_PARAMETER;
    uint8_t type = kRequestTypeClass;
    uint8_t recipient = 0;
    switch (r.Hdr.Function) {
        case URB_FUNCTION_CLASS_INTERFACE:
            recipient = 1;
            break;
        case URB_FUNCTION_CLASS_ENDPOINT:
            recipient = 2;
            break;
        case URB_FUNCTION_CLASS_OTHER:
            recipient = 3;
            break;
        case URB_FUNCTION_VENDOR_DEVICE:
            type = kRequestTypeVendor;
            break;
        case URB_FUNCTION_VENDOR_INTERFACE:
            type = kRequestTypeVendor, recipient = 1;
            break;
        case URB_FUNCTION_VENDOR_ENDPOINT:
            type = kRequestTypeVendor, recipient = 2;
            break;
        case URB_FUNCTION_VENDOR_OTHER:
            type = kRequestTypeVendor, recipient = 3;
            break;
        default:
            break;
    }
    const uint8_t direction = USBD_TRANSFER_DIRECTION(r.TransferFlags) ? 0x80 : 0x00;
    const SetupPacket setup{uint8_t(direction | type | recipient | r.RequestTypeReservedBits), r.Request, r.Value,
                            r.Index, uint16_t(r.TransferBufferLength)};
    return DeviceRequestLocked(setup, r.TransferBuffer, &r.TransferBufferLength);
}

USBD_STATUS HostController::ControlTransferLocked(URB* urb)
{
    if (!HeaderAtLeast(urb, sizeof(_URB_CONTROL_TRANSFER))) return USBD_STATUS_INVALID_PARAMETER;
    _URB_CONTROL_TRANSFER& r = urb->UrbControlTransfer;
    // Only the default pipe carries control transfers on this device.
    if (!(r.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER) && r.PipeHandle != nullptr)
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    if (r.TransferBufferLength > 0xFFFF || (r.TransferBufferLength > 0 && r.TransferBuffer == nullptr))
        return USBD_STATUS_INVALID_PARAMETER;
    const uint8_t* s = r.SetupPacket;
    uint8_t requestType = s[0];
    requestType = USBD_TRANSFER_DIRECTION(r.TransferFlags) ? (requestType | 0x80) : (requestType & 0x7F);
    const SetupPacket setup{requestType, s[1], uint16_t(s[2] | (s[3] << 8)), uint16_t(s[4] | (s[5] << 8)),
                            uint16_t(r.TransferBufferLength)};
    return DeviceRequestLocked(setup, r.TransferBuffer, &r.TransferBufferLength);
}

}  // namespace sim
