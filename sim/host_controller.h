// The host controller and root port the simulated device hangs on: it takes
// URBs, runs the 1 ms frame timeline (8 microframes) on the machine clock,
// moves isochronous packets between transfer buffers and the device, and
// completes URBs through a callback. The IRP layer of the bus PDO sits on top.
// A URB finished at its submission (an injected fault) completes on the
// submitting thread before Submit returns, and the bus PDO then completes its
// IRP before its dispatch routine returns, as Windows may.
//
// The frame timer runs while the controller holds URBs, has isochronous pipes
// open or has a disconnect scripted, and idles otherwise, so that a kernel wait nothing can end is
// still seen as endless; the frames of an idle stretch (the device clock runs
// through them) are made up when the timer starts again.
//
// Scheduling follows the Windows stack: isochronous URBs with
// USBD_START_ISO_TRANSFER_ASAP queue back to back per endpoint (an endpoint
// whose queue ran dry restarts at the next frame); each completes at the end
// of its last frame with per-packet lengths and statuses. Cancelled URBs
// complete at once with USBD_STATUS_CANCELED; after a disconnect every
// pending and new URB fails with USBD_STATUS_DEVICE_GONE.
//
// A frame timer that wakes late (real time) runs the overdue frames one at a
// time, delivering each frame's completions before the next, so that a stall
// of the host delays the bus instead of emptying its queues. Nothing on the
// frame path allocates once streaming runs. One file per job:
// host_controller.cpp (URB lifetime), host_controller_frames.cpp,
// host_controller_iso.cpp, host_controller_control.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/km/clock.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/urb.h"
#include "sim/uac2_device.h"

namespace sim {

// The stack's names for a submission and its result.
using usb::SubmitResult;
using usb::UrbCompletion;

enum class ControlCompletionMode { Synchronous, Pending };

class HostController final : public usb::BusDevice {
  public:
    static constexpr uint32_t kMicroframesPerFrame = 8;
    static constexpr uint32_t kMaxIsoPackets = 1024;

    HostController(km::MachineClock& clock, Uac2Device& device);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    const std::vector<uint8_t>& DeviceDescriptor() const override;
    std::u16string ProductName() const override;
    void BusReset() override;

    // Runs the frame timer from the current frame on; Stop ends it (pending
    // URBs stay pending).
    void Start() override;
    void Stop() override;

    SubmitResult Submit(URB* urb, UrbCompletion done) override;
    // Completes a held URB now with USBD_STATUS_CANCELED (a URB whose frames
    // are already over completes with its own result). False if not held, or
    // if `context` is given and the URB was submitted with another one.
    bool Cancel(URB* urb, const void* context = nullptr) override;
    // The device is unplugged: every held URB completes with DEVICE_GONE.
    void Disconnect() override;
    bool Connected() const;
    // Runs (outside the controller's lock) once the device is gone, whether a
    // test pulled it or a scripted fault did.
    void SetDisconnectListener(std::function<void()> listener) override;

    // Non-isochronous URBs: finished in Submit (default) or at the next frame.
    void SetControlCompletion(ControlCompletionMode mode);
    uint32_t CurrentFrame() const;
    size_t HeldUrbs() const;

  private:
    struct Pipe;
    struct Transfer;
    struct Delivery {
        URB* urb;
        UrbCompletion done;
    };
    using Deliveries = std::vector<Delivery>;

    void OnFrameTimer();
    void ScheduleTimerLocked();
    void WakeTimerLocked();
    void ProcessFrameLocked(uint64_t frame);
    void ProcessPacketLocked(Transfer& transfer, uint32_t packet);
    void FinishIsoLocked(std::unique_ptr<Transfer> transfer);
    void CollectDueLocked(km::Ticks now, Deliveries& out);
    void CancelLocked(Transfer& transfer, USBD_STATUS status, Deliveries& out);
    void CancelPipeLocked(Pipe& pipe, USBD_STATUS status, Deliveries& out);
    void DisconnectLocked(Deliveries& out);
    static void Deliver(const Deliveries& deliveries);
    std::unique_ptr<Transfer> NewTransferLocked();
    void RecycleLocked(std::unique_ptr<Transfer> transfer);
    Transfer* FindHeldLocked(const URB* urb) const;
    void ForgetHeldLocked(const URB* urb);

    USBD_STATUS SubmitIsoLocked(URB* urb, UrbCompletion done, Deliveries& out);
    void FinishAtSubmissionLocked(URB* urb, UrbCompletion done, const IsoFault& fault, Deliveries& out);
    void ExecuteLocked(URB* urb, Deliveries& out);
    USBD_STATUS SelectConfigurationLocked(URB* urb, Deliveries& out);
    USBD_STATUS SelectInterfaceLocked(URB* urb, Deliveries& out);
    USBD_STATUS PipeRequestLocked(URB* urb, Deliveries& out);
    USBD_STATUS DescriptorRequestLocked(URB* urb);
    USBD_STATUS VendorClassRequestLocked(URB* urb);
    USBD_STATUS ControlTransferLocked(URB* urb);
    USBD_STATUS DeviceRequestLocked(const SetupPacket& setup, void* buffer, ULONG* length);
    // Opens the pipes of one interface setting and fills `info`; false if the
    // caller's structure is too small.
    bool OpenInterfaceLocked(const USB_INTERFACE_DESCRIPTOR& descriptor, USBD_INTERFACE_INFORMATION* info,
                             Deliveries& out);
    void CloseInterfaceLocked(uint8_t interfaceNumber, Deliveries& out);
    Pipe* FindPipeLocked(USBD_PIPE_HANDLE handle);
    uint64_t NextSequence() { return nextSequence_++; }
    // The clock's frame, or while the frame timer delivers, the frame it is at.
    uint64_t BusFrame() const;

    km::MachineClock& clock_;
    Uac2Device& device_;
    mutable std::mutex mutex_;
    std::condition_variable timerIdle_;
    bool running_ = false;
    bool timerScheduled_ = false;
    int liveCallbacks_ = 0;  // scheduled or running frame callbacks
    std::thread::id timerThread_;
    km::TimerId timer_ = 0;
    uint64_t nextFrameToProcess_ = 0;
    static constexpr uint64_t kNoCatchUp = ~uint64_t{0};
    // Read without the lock by CurrentFrame (from a completion, say).
    std::atomic<uint64_t> catchUpFrame_{kNoCatchUp};
    bool connected_ = true;
    ControlCompletionMode controlMode_ = ControlCompletionMode::Synchronous;
    uint64_t nextSequence_ = 1;

    std::vector<std::unique_ptr<Pipe>> pipes_;
    std::map<uint8_t, std::vector<Pipe*>> interfacePipes_;  // by interface number
    // Handles are addresses inside this block: the configuration handle is its
    // start, interface n's handle is start + 1 + n.
    std::unique_ptr<uint8_t[]> configurationToken_;
    std::vector<Transfer*> held_;                         // every URB not yet completed
    std::deque<std::unique_ptr<Transfer>> controlQueue_;  // pending non-isochronous URBs
    std::vector<std::unique_ptr<Transfer>> finished_;     // isochronous URBs awaiting their completion time
    std::vector<std::unique_ptr<Transfer>> lost_;         // never completed unless cancelled
    std::vector<std::unique_ptr<Transfer>> spare_;        // records to reuse
    Deliveries spareDeliveries_;                          // the frame timer's list, kept reserved
    std::function<void()> disconnectListener_;
};

}  // namespace sim
