// A device on a hub port as the USB stack model drives it: the host
// controller that carries its transfers, and what the hub reads of the device
// when it enumerates it. The stack defines this; a device model (the
// simulated audio interface's controller) implements it, so the stack
// depends on no device. Model-side code (never included by drivers).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/usb/urb.h"

namespace usb {

struct UrbCompletion {
    void (*routine)(void* context, URB* urb) = nullptr;
    void* context = nullptr;
    // Runs under the controller's lock the moment the URB is taken as pending,
    // before its completion can run anywhere (the IRP layer marks the IRP
    // pending here).
    void (*accepted)(void* context, URB* urb) = nullptr;
};

enum class SubmitResult {
    Completed,  // finished on the spot: status in the URB, the completion is not called
    Pending,    // the completion runs exactly once, never under the controller's lock: later, or
                // before Submit returns when the URB is finished at its submission
    Rejected,   // the URB is already in flight: it is left untouched
};

class BusDevice {
  public:
    virtual ~BusDevice() = default;

    // The device descriptor's bytes and the product name, for the IDs and
    // the text the port's PDO reports.
    virtual const std::vector<uint8_t>& DeviceDescriptor() const = 0;
    virtual std::u16string ProductName() const = 0;
    // The port resets the device before it is enumerated.
    virtual void BusReset() = 0;

    // Runs the bus's frames from now on; Stop ends them (pending URBs stay pending).
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual SubmitResult Submit(URB* urb, UrbCompletion done) = 0;
    // Completes a held URB now with USBD_STATUS_CANCELED. False if not held,
    // or if `context` is given and the URB was submitted with another one.
    virtual bool Cancel(URB* urb, const void* context = nullptr) = 0;
    // The device is unplugged: every held URB completes with DEVICE_GONE.
    virtual void Disconnect() = 0;
    // Runs (outside the controller's lock) once the device is gone, whether
    // the port pulled it or the device left on its own.
    virtual void SetDisconnectListener(std::function<void()> listener) = 0;
};

}  // namespace usb
