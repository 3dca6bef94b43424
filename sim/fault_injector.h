// Faults a test scripts into the simulated device and host controller. Each
// fault is armed for a number of occurrences and consumed as they happen;
// everything is safe to call while the host controller runs on another thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/km/clock.h"
#include "platform/usb/urb.h"

namespace sim {

inline constexpr uint8_t kAnyEndpoint = 0xFF;

enum class DescriptorFault {
    Stall,        // the device stalls the request
    WrongLength,  // one byte short
    WrongType,    // bDescriptorType does not match the request
};

// How the next isochronous transfers of an endpoint come back.
struct IsoFault {
    USBD_STATUS packetStatus = USBD_STATUS_XACT_ERROR;  // for the chosen packets
    int packetIndex = -1;                               // -1: every packet
    std::optional<USBD_STATUS> urbStatus;               // default: derived from the packets
    // The controller finishes the URB while it is being submitted, before a
    // packet reaches the bus (every packet not accessed unless packetIndex
    // names one): its completion runs on the submitting thread before the
    // submission returns, as Windows may complete a URB it cannot schedule or
    // one another processor finished at once.
    bool atSubmission = false;
};

class FaultInjector {
  public:
    void FailDescriptorReads(int count, DescriptorFault fault = DescriptorFault::Stall);
    // The device stalls SET_INTERFACE for this interface (-1: any).
    void FailSelectInterface(int count, int interfaceNumber = -1);
    // The device stalls class requests (sample rate, mute, volume).
    void FailClassRequests(int count);
    void FailIsoTransfers(uint8_t endpoint, int count, IsoFault fault);
    // URB status USBD_STATUS_CANCELED with every packet not accessed by the
    // hardware, though nobody cancelled the IRP (seen on real controllers).
    void FailIsoTransfersAsNotAccessed(uint8_t endpoint, int count);
    // The next transfers of an endpoint complete `delay` after their last frame.
    void DelayCompletions(uint8_t endpoint, int count, km::Ticks delay);
    // The next transfers of an endpoint are never completed (until cancelled).
    void LoseTransfers(uint8_t endpoint, int count);
    // The next transfers of an endpoint ignore cancellation: they come back
    // only when their time is over (with DelayCompletions, long after a stop),
    // and once their frames are over not even a pipe abort or an interface
    // selection returns them sooner.
    void IgnoreCancels(uint8_t endpoint, int count);
    // The device is unplugged when the machine clock reaches `time`.
    void DisconnectAt(km::Ticks time);
    // Runs (outside the injector's lock) when a disconnect is armed, so that an
    // idle host controller wakes its frame timer for it.
    void SetDisconnectArmedListener(std::function<void()> listener);

    // Consumed by the device and the host controller.
    std::optional<DescriptorFault> TakeDescriptorFault();
    bool TakeSelectInterfaceFailure(uint8_t interfaceNumber);
    bool TakeClassRequestFailure();
    std::optional<IsoFault> TakeIsoFault(uint8_t endpoint);
    km::Ticks TakeCompletionDelay(uint8_t endpoint);
    bool TakeLostTransfer(uint8_t endpoint);
    bool TakeIgnoredCancel(uint8_t endpoint);
    bool DisconnectDue(km::Ticks now);
    bool DisconnectArmed();

  private:
    template <typename T>
    struct Armed {
        uint8_t endpoint;
        int remaining;
        T value;
    };
    template <typename T>
    static std::optional<T> Take(std::deque<Armed<T>>& queue, uint8_t endpoint);

    std::mutex mutex_;
    int descriptorFaults_ = 0;
    DescriptorFault descriptorFault_ = DescriptorFault::Stall;
    int selectInterfaceFailures_ = 0;
    int selectInterfaceNumber_ = -1;
    int classRequestFailures_ = 0;
    std::deque<Armed<IsoFault>> isoFaults_;
    std::deque<Armed<km::Ticks>> delays_;
    std::deque<Armed<bool>> losses_;
    std::deque<Armed<bool>> ignoredCancels_;
    std::optional<km::Ticks> disconnectAt_;
    std::function<void()> disconnectArmedListener_;
};

}  // namespace sim
