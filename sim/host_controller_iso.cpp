// Isochronous queues. SubmitIsoLocked checks an isochronous URB and places it
// in its pipe's queue: back to back after the last one (ASAP), or at the
// frame it asks for, never before the next frame. The frame timer hands each
// packet slot to ProcessPacketLocked (data to or from the device, or the
// injected fault or stall) and each transfer whose frames are over to
// FinishIsoLocked, which writes the URB's result and gives it a completion
// time: the end of its last frame, plus any injected delay, never before the
// pipe's previous completion. CollectDueLocked takes what has fallen due.
// All under the controller's lock.
#include <algorithm>

#include "sim/host_controller_private.h"

namespace sim {

namespace {

// Bytes between a packet's offset and the next packet's (or the buffer end).
ULONG PacketRoom(const _URB_ISOCH_TRANSFER& iso, uint32_t packet)
{
    const ULONG end = packet + 1 < iso.NumberOfPackets ? iso.IsoPacket[packet + 1].Offset : iso.TransferBufferLength;
    return end - iso.IsoPacket[packet].Offset;
}

}  // namespace

USBD_STATUS HostController::SubmitIsoLocked(URB* urb, UrbCompletion done, Deliveries& out)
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

    std::optional<IsoFault> fault = device_.Faults().TakeIsoFault(pipe->endpoint);
    if (fault && fault->atSubmission) {
        FinishAtSubmissionLocked(urb, done, *fault, out);
        return USBD_STATUS_PENDING;
    }
    std::unique_ptr<Transfer> transfer = NewTransferLocked();
    transfer->urb = urb;
    transfer->done = done;
    transfer->sequence = NextSequence();
    transfer->place = Transfer::Place::Scheduled;
    transfer->pipe = pipe;
    transfer->startMicroframe = start;
    transfer->endMicroframe = end;
    transfer->accessed.assign(packets, false);
    transfer->fault = fault;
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

// Taken as pending, then finished before any of its frames: the completion
// goes out with this submission's deliveries, before Submit returns.
void HostController::FinishAtSubmissionLocked(URB* urb, UrbCompletion done, const IsoFault& fault, Deliveries& out)
{
    _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    const uint32_t packets = iso.NumberOfPackets;
    const bool in = USB_ENDPOINT_DIRECTION_IN(FindPipeLocked(iso.PipeHandle)->endpoint);
    ULONG errors = 0;
    for (uint32_t packet = 0; packet < packets; ++packet) {
        const bool chosen = fault.packetIndex < 0 || uint32_t(fault.packetIndex) == packet;
        USBD_ISO_PACKET_DESCRIPTOR& descriptor = iso.IsoPacket[packet];
        descriptor.Status = chosen ? fault.packetStatus : USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        if (in) descriptor.Length = 0;
        if (USBD_ERROR(descriptor.Status)) ++errors;
    }
    iso.ErrorCount = errors;
    iso.TransferBufferLength = 0;
    iso.Hdr.Status = fault.urbStatus ? *fault.urbStatus
                                     : (errors == packets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS);
    if (done.accepted) done.accepted(done.context, urb);
    out.push_back({urb, done});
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

}  // namespace sim
