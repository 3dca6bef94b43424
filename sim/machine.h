// The Machine: the kernel model, a USB hub with the simulated device, and the
// drivers installed as their INF files install them. The facade end-to-end
// tests, benchmarks and the runner use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/km/model.h"
#include "platform/usb/usb_hub.h"
#include "sim/uac2_device.h"

namespace nodral {
struct ControlDeviceExtension;
struct UsbAudioDevice;
}  // namespace nodral

namespace sim {

struct MachineOptions {
    km::ClockMode clockMode = km::ClockMode::Virtual;
    UCHAR wdmMajor = 6;
    UCHAR wdmMinor = 2;
    // Verifier failures are collected (VerifierFailures) instead of aborting.
    bool collectVerifierFailures = true;
    // Real-time mode: the clock's timer thread asks for SCHED_FIFO.
    bool realtimePriority = false;
    // Installs the endpoint driver Nodral25WDM on the child's hardware ID.
    bool endpointDriver = false;
    // The device's capture carries its own playback (Uac2Device::SetCaptureLoopback).
    bool loopback = false;
    // Writes the ASIO driver's registration (install/Nodral25Asio.inf's
    // entries, the model's module as the installed file), so that hosts find
    // it as on an installed system.
    bool asioDriver = true;
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    km::Kernel& Kernel() { return *kernel_; }
    Uac2Device& Device() { return device_; }
    usb::UsbHub& Hub() { return *hub_; }

    // Plugs the device in: the PnP manager loads NODRALDRV for its hardware ID
    // and starts the stack (and the child device).
    void PlugIn();
    // Another simulated device on a new port of the hub, behind a host
    // controller of its own (the device outlives the machine's hub).
    usb::UsbPort& PlugDevice(Uac2Device& device);
    // Pulls the device out (surprise removal).
    void Unplug();
    bool PluggedIn() const { return port_ != nullptr && port_->Present(); }
    usb::UsbPort* Port() const { return port_; }

    // Time.
    void AdvanceMs(uint64_t milliseconds);
    void AdvanceMicroseconds(uint64_t microseconds);

    // The USB device's stack.
    km::DeviceNode* DeviceNode() const;
    km::NodeState DeviceState() const;
    PDEVICE_OBJECT FunctionDevice() const;          // NODRALDRV's device on the PDO; null when gone
    nodral::ControlDeviceExtension* Control() const;
    nodral::UsbAudioDevice* Engine() const;         // the started device's engine; null when none
    km::DeviceNode* ChildNode() const;
    PDEVICE_OBJECT EndpointDevice() const;          // Nodral25WDM's device on the child; null when none

    // The device's driver registry key (where NODRALDRV keeps its settings) as
    // it is for the first plug-in, before or after the device is plugged in.
    std::string SettingsKeyPath() const;

    // The control interface's symbolic link (empty when not enabled).
    std::u16string ControlInterfaceLink() const;

    // Driver Verifier's low resources simulation for NODRALDRV (or the driver
    // the settings name).
    void SimulateLowResources(km::LowResources settings);

    std::vector<std::string> VerifierFailures() const { return failures_; }
    std::string DebugText() const { return kernel_->DebugText(); }
    km::PoolUsage DriverPool() const;  // pool held under NODRALDRV's tags

private:
    std::unique_ptr<km::Kernel> kernel_;
    Uac2Device device_;
    std::unique_ptr<usb::UsbHub> hub_;
    usb::UsbPort* port_ = nullptr;
    std::vector<std::string> failures_;
};

// The hardware ID NODRALDRV's INF matches.
std::u16string ControlDriverHardwareId();
// The child's hardware ID, which Nodral25WDM's INF matches.
inline constexpr char16_t kEndpointHardwareId[] = u"ZEL\\NODRAL_01";

}  // namespace sim
