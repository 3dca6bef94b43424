// What the host controller's files share and nothing else sees: the record of
// an open pipe and of a URB the controller holds. Every field is guarded by
// the controller's lock (HostController::mutex_).
//
// A Transfer moves through places: Control (a pending non-isochronous URB,
// run at the next frame), Scheduled (in its pipe's queue until its last frame
// has run), Finished (its result written, waiting for its completion time),
// Lost (a fault swallowed it: it completes only when cancelled). Leaving any
// place it is delivered exactly once and its record recycled.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "sim/host_controller.h"

namespace sim {

struct HostController::Pipe {
    uint8_t endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    uint16_t maxPacketSize = 0;
    uint32_t periodMicroframes = 1;  // one packet every this many microframes
    // In start order; reserved (a few long), erased from the front.
    std::vector<std::unique_ptr<Transfer>> schedule;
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

inline bool HeaderAtLeast(const URB* urb, size_t length)
{
    return urb->UrbHeader.Length >= length;
}

}  // namespace sim
