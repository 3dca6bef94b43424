// The modelled USB hub: one port per plugged device, each with the device's
// host controller and its physical device object (PDO). The PDO answers the
// PnP and power IRPs a hub's PDO answers and carries
// IOCTL_INTERNAL_USB_SUBMIT_URB requests to the host controller, completing
// their IRPs at DISPATCH_LEVEL. Model-side code (never included by drivers).
//
// Destroy the hub before the kernel: it pulls its devices out on the way.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/km/model.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/urb.h"

namespace usb {

// The status the USB stack completes a URB's IRP with.
NTSTATUS UrbIrpStatus(USBD_STATUS status);

class UsbPort;
void SurpriseRemoveFromWorkItem(PDEVICE_OBJECT, PVOID);

class UsbHub {
  public:
    explicit UsbHub(km::Kernel& kernel);
    ~UsbHub();
    UsbHub(const UsbHub&) = delete;
    UsbHub& operator=(const UsbHub&) = delete;

    // Plugs `device` into a new port: its host controller starts on the
    // machine clock, its PDO is created and reported to the PnP manager, which
    // loads and starts the driver installed for its hardware ID.
    UsbPort& Plug(std::unique_ptr<BusDevice> device);
    PDRIVER_OBJECT DriverObject() const { return driver_; }
    // The instance part of the device ID the hub reports for a port (ports count from 1).
    static std::u16string InstanceSuffix(ULONG portNumber);

  private:
    km::Kernel& kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::unique_ptr<UsbPort>> ports_;
};

class UsbPort {
  public:
    UsbPort(km::Kernel& kernel, PDRIVER_OBJECT hubDriver, std::unique_ptr<BusDevice> device, ULONG number);
    ~UsbPort();
    UsbPort(const UsbPort&) = delete;
    UsbPort& operator=(const UsbPort&) = delete;

    // Null once the PDO is deleted: a pulled device's object may be freed memory.
    PDEVICE_OBJECT Pdo() const { return pdoDeleted_ ? nullptr : pdo_; }
    km::DeviceNode* Node() const { return node_; }
    BusDevice& Device() { return *device_; }
    bool Present() const { return present_; }
    DEVICE_POWER_STATE PowerState() const { return powerState_; }
    size_t UrbIrpsInFlight() const;

    // Reports the PDO to the PnP manager (called once by the hub).
    void Report();
    // Pulls the device out: its URBs fail with STATUS_DEVICE_NOT_CONNECTED and
    // the PnP manager surprise-removes its stack.
    void Unplug();

    // Called with the minor function of every PnP request the PDO receives,
    // before it handles it: lets a test act at a chosen point of a sequence.
    void SetPnpObserver(std::function<void(UCHAR minor)> observer) { pnpObserver_ = std::move(observer); }

    // The PDO's dispatch routines.
    NTSTATUS DispatchPnp(PIRP irp);
    NTSTATUS DispatchPower(PIRP irp);
    NTSTATUS DispatchInternalDeviceControl(PIRP irp);
    // URB IRP completion and cancellation (see usb_hub.cpp).
    void UrbCompleted(PIRP irp);
    void CancelUrbIrp(PIRP irp, uintptr_t submission);

  private:
    struct Submission {
        uintptr_t id = 0;
        URB* urb = nullptr;
        bool dispatchDone = false;   // the dispatch routine has returned STATUS_PENDING
        bool urbDone = false;        // the host controller completed the URB
        bool cancelPending = false;  // the cancel routine ran before dispatch was done
    };

    NTSTATUS SubmitUrb(PIRP irp, URB* urb);
    void FinishUrbIrp(PIRP irp);
    NTSTATUS QueryId(PIRP irp, BUS_QUERY_ID_TYPE type);
    NTSTATUS QueryCapabilities(PIRP irp);
    NTSTATUS QueryDeviceText(PIRP irp);
    void OnDisconnected();
    void DeletePdo();
    friend void SurpriseRemoveFromWorkItem(PDEVICE_OBJECT, PVOID);

    km::Kernel& kernel_;
    PDRIVER_OBJECT hubDriver_;
    std::unique_ptr<BusDevice> device_;  // and its host controller
    ULONG number_;
    PDEVICE_OBJECT pdo_ = nullptr;
    km::DeviceNode* node_ = nullptr;
    std::atomic<bool> present_{true};
    std::atomic<bool> goneReported_{false};  // the PnP manager was (or is being) told
    std::atomic<bool> goneWorkQueued_{false};
    std::atomic<bool> goneWorkDone_{false};
    std::atomic<bool> pdoDeleted_{false};
    std::atomic<bool> removed_{false};  // IRP_MN_REMOVE_DEVICE came while the device was present
    DEVICE_POWER_STATE powerState_ = PowerDeviceD0;
    std::function<void(UCHAR)> pnpObserver_;

    mutable std::recursive_mutex irpMutex_;
    std::map<PIRP, Submission> submissions_;
    uintptr_t nextSubmission_ = 1;
};

}  // namespace usb
