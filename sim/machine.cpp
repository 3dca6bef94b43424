/*
 * Builds a simulated machine: a kernel model set up from the options, the control driver (and
 * optionally the endpoint driver) installed by hardware ID, a USB hub, and optionally the ASIO
 * driver's registry entries. Plugging the device puts it on a hub port behind its own host
 * controller. Every lookup of the stack (device node, function device, its extension and engine,
 * child and endpoint device) starts from that remembered port and returns null as soon as a link
 * is missing or belongs to another driver.
 */
#include "sim/machine.h"

#include "drv/driver.h"
#include "drv/usb_audio_device.h"
#include "sim/host_controller.h"
#include "sim/package_install.h"
#include "sim/uac2_descriptors.h"
#include "shared/guids.h"
#include "wdm/driver.h"

namespace sim {

std::u16string ControlDriverHardwareId()
{
    return HardwareId();
}

Machine::Machine(MachineOptions options)
{
    km::KernelOptions kernelOptions;
    kernelOptions.clockMode = options.clockMode;
    kernelOptions.wdmMajor = options.wdmMajor;
    kernelOptions.wdmMinor = options.wdmMinor;
    kernelOptions.realtimePriority = options.realtimePriority;
    kernel_ = std::make_unique<km::Kernel>(kernelOptions);
    // Each failure is kept as "rule: detail" instead of aborting; the handler captures this, so it
    // must not outlive the machine.
    if (options.collectVerifierFailures) {
        kernel_->SetVerifierHandler(
            [this](const km::VerifierFailure& failure) { failures_.push_back(failure.rule + ": " + failure.detail); });
    }
    // Drivers are installed before the hub exists, so nothing can be plugged in before its driver
    // is known.
    kernel_->InstallDriver("NODRALDRV", nodral::ControlDriverEntry, {ControlDriverHardwareId()});
    if (options.endpointDriver) kernel_->InstallDriver("Nodral25WDM", Nodral25WdmDriverEntry, {kEndpointHardwareId});
    hub_ = std::make_unique<usb::UsbHub>(*kernel_);
    device_.SetCaptureLoopback(options.loopback);
    std::string error;
    // A failed installation is recorded in failures_ but does not stop construction, even when
    // verifier failures are not being collected.
    if (options.asioDriver && !InstallAsioDriver(kernel_->Registry(), NODRAL_INSTALL_DIR "/Nodral25Asio.inf",
                                                 NODRAL_ASIO_MODULE, &error)) {
        failures_.push_back("installation: " + error);
    }
}

Machine::~Machine()
{
    // Both resets run in the body, before any member is destroyed: the hub goes before the kernel
    // it uses, and failures_ still exists while the kernel tears down.
    hub_.reset();     // pulls the device out and lets the stack go
    kernel_.reset();  // reports what was left behind
}

void Machine::PlugIn()
{
    // Only the machine's own device sets port_; devices plugged with PlugDevice leave it as it
    // was.
    port_ = &PlugDevice(device_);
}

usb::UsbPort& Machine::PlugDevice(Uac2Device& device)
{
    return hub_->Plug(std::make_unique<HostController>(kernel_->Clock(), device));
}

void Machine::Unplug()
{
    // port_ stays set after unplugging, which is why PluggedIn also asks the port whether it is
    // present.
    if (port_ != nullptr) port_->Unplug();
}

void Machine::AdvanceMs(uint64_t milliseconds)
{
    // For example, AdvanceMs(3) advances the clock by 3 * kTicksPerMillisecond ticks.
    kernel_->AdvanceBy(km::Ticks(milliseconds) * km::kTicksPerMillisecond);
}

void Machine::AdvanceMicroseconds(uint64_t microseconds)
{
    kernel_->AdvanceBy(km::Ticks(microseconds) * km::kTicksPerMicrosecond);
}

km::DeviceNode* Machine::DeviceNode() const
{
    return port_ != nullptr ? port_->Node() : nullptr;
}

km::NodeState Machine::DeviceState() const
{
    return kernel_->Pnp().State(DeviceNode());
}

PDEVICE_OBJECT Machine::FunctionDevice() const
{
    if (port_ == nullptr || port_->Pdo() == nullptr) return nullptr;
    // The function device is the one attached directly above the PDO.
    PDEVICE_OBJECT fdo = port_->Pdo()->AttachedDevice;
    // A device attached by any other driver counts as none.
    if (fdo == nullptr || fdo->DriverObject != kernel_->LoadedDriver("NODRALDRV")) return nullptr;
    return fdo;
}

nodral::ControlDeviceExtension* Machine::Control() const
{
    PDEVICE_OBJECT fdo = FunctionDevice();
    return fdo != nullptr ? nodral::FunctionExtension(fdo) : nullptr;
}

nodral::UsbAudioDevice* Machine::Engine() const
{
    nodral::ControlDeviceExtension* control = Control();
    return control != nullptr ? control->device : nullptr;
}

km::DeviceNode* Machine::ChildNode() const
{
    km::DeviceNode* node = DeviceNode();
    if (node == nullptr) return nullptr;
    auto children = kernel_->Pnp().Children(node);
    // Only the first child is looked at.
    return children.empty() ? nullptr : children.front();
}

PDEVICE_OBJECT Machine::EndpointDevice() const
{
    km::DeviceNode* child = ChildNode();
    // A child that exists but is not Started yields null.
    if (child == nullptr || kernel_->Pnp().State(child) != km::NodeState::Started) return nullptr;
    PDEVICE_OBJECT fdo = kernel_->Pnp().Pdo(child)->AttachedDevice;
    if (fdo == nullptr || fdo->DriverObject != kernel_->LoadedDriver("Nodral25WDM")) return nullptr;
    return fdo;
}

std::u16string Machine::ControlInterfaceLink() const
{
    auto interfaces = kernel_->DeviceInterfaces(&nodral::kControlInterfaceGuid);
    return interfaces.empty() ? std::u16string() : interfaces.front().symbolicLink;
}

std::string Machine::SettingsKeyPath() const
{
    // Built from the hardware ID and the hub's suffix for instance 1, never from port_, so it
    // gives the same path before plugging in.
    return km::DriverKeyPath(km::NarrowString(HardwareId() + u"\\" + usb::UsbHub::InstanceSuffix(1)));
}

void Machine::SimulateLowResources(km::LowResources settings)
{
    // An empty driver name defaults to the control driver.
    if (settings.driver.empty()) settings.driver = "NODRALDRV";
    kernel_->SetLowResources(std::move(settings));
}

km::PoolUsage Machine::DriverPool() const
{
    km::PoolUsage total;
    // Blocks and bytes are summed over every tag in kPoolTags.
    for (ULONG tag : nodral::kPoolTags) {
        const km::PoolUsage usage = kernel_->PoolByTag(tag);
        total.blocks += usage.blocks;
        total.bytes += usage.bytes;
    }
    return total;
}

}  // namespace sim
