/*
 * Issues every control-plane USB request the driver makes, each as a URB sent down through
 * SubmitUrbSynchronously and waited for at PASSIVE_LEVEL. ConfigureDevice reads the device and
 * configuration descriptors through GetDescriptor, checks the configuration, reads two string
 * descriptors and then selects the configuration. The interface information the bus driver returns
 * is copied into pool blocks held in UsbConfiguration, and pipeTable points into those copies.
 * SelectAlternateSetting replaces one copy and rebuilds the table, which FindEndpointRoles scans
 * for isochronous pipes. ReleaseConfiguration deconfigures the device and frees what the other
 * calls left in UsbConfiguration.
 */
#include "drv/usb_requests.h"

#include "drv/descriptor_check.h"

namespace nodral {
namespace {

// Indexed by GetDescriptor's recipient argument (0 device, 1 interface, 2 endpoint); a recipient
// of 3 or more is refused.
constexpr USHORT kDescriptorFunctions[] = {
    URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
    URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE,
    URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT,
};
constexpr ULONG kDescriptorRetries = 2;  // three attempts in all
constexpr ULONG kDeviceDescriptorLength = 18;
// Only the fixed header is read first; its wTotalLength then sizes the full read.
constexpr ULONG kConfigurationHeaderLength = 9;
// Enough to reach bLength at byte 0 before the whole string is read.
constexpr ULONG kStringHeaderLength = 4;
// Upper bound on the interface numbers SelectConfiguration probes while looking for bNumInterfaces
// interfaces.
constexpr ULONG kMaxInterfaceNumber = 256;

constexpr UCHAR kRequestCur = 0x01;
constexpr USHORT kSampleFrequencyControl = 0x0100;
constexpr USHORT kMuteControl = 0x0100;  // channel 0: master
constexpr USHORT kVolumeControl = 0x0200;

// Pipe request and select-configuration without a descriptor: header plus two pointers.
constexpr USHORT kPipeRequestLength = sizeof(struct _URB_PIPE_REQUEST);
constexpr USHORT kDeconfigureLength = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);

// Size of a select-interface URB whose embedded interface information has room for `pipes` pipe
// entries.
ULONG SelectInterfaceUrbLength(ULONG pipes)
{
    return offsetof(struct _URB_SELECT_INTERFACE, Interface) + InterfaceInformationLength(pipes);
}

// Sends an audio class request with `length` (at most 4) bytes of data to the interface.
NTSTATUS SendClassRequest(PDEVICE_OBJECT physicalDevice, USHORT value, USHORT index, ULONG data, ULONG length)
{
    auto* urb = static_cast<PURB>(AllocateNonPaged(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), kUsbTag));
    // The data buffer is a fixed four bytes, which is where the limit on length comes from.
    auto* buffer = static_cast<PUCHAR>(AllocateNonPaged(sizeof(ULONG), kUsbTag));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (urb != nullptr && buffer != nullptr) {
        // Data goes out least significant byte first: rate 48000 (0xBB80) with length 4 becomes
        // the bytes 80 BB 00 00.
        for (ULONG i = 0; i < length; ++i) buffer[i] = UCHAR(data >> (8 * i));
        // TransferFlags of 0 makes this a host-to-device transfer; request, value and index go
        // into the setup packet as given.
        UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE,
                              sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, kRequestCur, value,
                              index, buffer, nullptr, length, nullptr);
        status = SubmitUrbSynchronously(physicalDevice, urb);
        // Any failure from the bus becomes STATUS_DEVICE_DATA_ERROR, while a failed allocation
        // keeps STATUS_INSUFFICIENT_RESOURCES, so callers can tell the two apart.
        if (!NT_SUCCESS(status)) status = STATUS_DEVICE_DATA_ERROR;
    }
    FreePool(buffer, kUsbTag);
    FreePool(urb, kUsbTag);
    return status;
}

// Points the pipe table at the pipes of every interface copy, in order; the
// first kMaxPipes are kept.
NTSTATUS RebuildPipeTable(UsbConfiguration* usb)
{
    // Cleared first so that slots beyond the new pipeCount hold no pointers into interface copies
    // that may since have been freed.
    RtlZeroMemory(usb->pipeTable, sizeof usb->pipeTable);
    usb->pipeCount = 0;
    for (ULONG i = 0; i < usb->interfaceCount; ++i) {
        PUSBD_INTERFACE_INFORMATION info = usb->interfaceInfo[i];
        // A missing copy stops the rebuild with pipeCount covering only the interfaces before it.
        if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // Once kMaxPipes entries are filled, later pipes are dropped without an error.
        for (ULONG pipe = 0; pipe < info->NumberOfPipes && usb->pipeCount < kMaxPipes; ++pipe) {
            usb->pipeTable[usb->pipeCount++] = &info->Pipes[pipe];
        }
    }
    return STATUS_SUCCESS;
}

// Returns a pool copy of interface information whose original lives inside a URB the caller frees;
// the copied length is clamped to between InterfaceInformationLength(0) and capacity, and
// NumberOfPipes is cut to what that length holds.
PUSBD_INTERFACE_INFORMATION CopyInterfaceInformation(const USBD_INTERFACE_INFORMATION* source, ULONG capacity)
{
    // The copy never extends past what the request was built with.
    ULONG length = source->Length;
    if (length > capacity) length = capacity;
    // The lower bound is applied after the upper one, so the header is always copied even when
    // capacity is smaller than it.
    if (length < InterfaceInformationLength(0)) length = InterfaceInformationLength(0);
    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateNonPaged(length, kUsbTag));
    if (copy == nullptr) return nullptr;
    RtlCopyMemory(copy, source, length);
    copy->Length = USHORT(length);
    const ULONG pipesThatFit = (length - InterfaceInformationLength(0)) / sizeof(USBD_PIPE_INFORMATION);
    // For example, a source claiming 5 pipes with capacity for 2 yields a copy of
    // InterfaceInformationLength(2) bytes with NumberOfPipes 2, so walks over Pipes never leave
    // the copy.
    if (copy->NumberOfPipes > pipesThatFit) copy->NumberOfPipes = pipesThatFit;
    return copy;
}

// Reads a string descriptor in two steps: a 4-byte read for bLength at byte 0, then a read of
// exactly bLength bytes; a bLength of 26 leads to a 26-byte second read.
NTSTATUS ReadStringDescriptor(PDEVICE_OBJECT physicalDevice, UCHAR index)
{
    PVOID header = nullptr;
    NTSTATUS status = GetDescriptor(physicalDevice, 0, USB_STRING_DESCRIPTOR_TYPE, index, 0, kDescriptorRetries,
                                    kStringHeaderLength, &header);
    if (!NT_SUCCESS(status)) return status;
    const ULONG length = static_cast<PUCHAR>(header)[0];
    FreePool(header, kUsbTag);
    // A bLength below the header size is refused before it becomes a read length.
    if (length < kStringHeaderLength) return STATUS_DEVICE_DATA_ERROR;

    PVOID text = nullptr;
    status = GetDescriptor(physicalDevice, 0, USB_STRING_DESCRIPTOR_TYPE, index, 0, kDescriptorRetries, length, &text);
    FreePool(text, kUsbTag);  // read to complete the device's start dialogue; not used further
    return status;
}

// Selects the configuration with every found interface at alternate setting 0, then copies the
// returned interface information into usb and builds the pipe table from those copies.
NTSTATUS SelectConfiguration(UsbConfiguration* usb)
{
    PUSB_CONFIGURATION_DESCRIPTOR config = usb->configDescriptor;
    const ULONG interfaces = config->bNumInterfaces;
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        AllocateNonPaged((interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), kUsbTag));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    ULONG found = 0;
    // Interface numbers can have gaps, so numbers are probed from 0 until bNumInterfaces
    // interfaces are found or kMaxInterfaceNumber is reached.
    for (ULONG number = 0; found < interfaces; ++number) {
        if (number >= kMaxInterfaceNumber) {
            FreePool(list, kUsbTag);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        PUSB_INTERFACE_DESCRIPTOR descriptor =
            USBD_ParseConfigurationDescriptorEx(config, config, LONG(number), 0, -1, -1, -1);
        if (descriptor != nullptr) list[found++].InterfaceDescriptor = descriptor;
    }

    // On success the bus driver fills each list[i].Interface with a pointer into this URB.
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    if (urb == nullptr) {
        FreePool(list, kUsbTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SubmitUrbSynchronously(usb->physicalDevice, urb);
    if (NT_SUCCESS(status)) {
        // Later select-interface requests need this handle, and ReleaseConfiguration deconfigures
        // only while it is set.
        usb->configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        usb->interfaceInfo =
            static_cast<PUSBD_INTERFACE_INFORMATION*>(AllocateNonPaged(interfaces * sizeof(PUSBD_INTERFACE_INFORMATION), kUsbTag));
        // Teardown walks interfaceCount entries: count none without the array.
        usb->interfaceCount = usb->interfaceInfo != nullptr ? interfaces : 0;
        for (ULONG i = 0; i < interfaces && usb->interfaceInfo != nullptr; ++i) {
            const ULONG pipes = list[i].InterfaceDescriptor->bNumEndpoints;
            // Copied because list[i].Interface points into the URB freed below; capacity is what
            // the URB holds for this interface's endpoint count.
            usb->interfaceInfo[i] = CopyInterfaceInformation(list[i].Interface, InterfaceInformationLength(pipes));
            // A failed copy leaves a null entry but the loop goes on, so interfaceCount still
            // covers every slot and teardown frees the copies that were made.
            if (usb->interfaceInfo[i] == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
        }
        if (usb->interfaceInfo == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
        if (NT_SUCCESS(status)) status = RebuildPipeTable(usb);
    }
    // USBD_CreateConfigurationRequestEx allocated this URB itself, so it is freed with ExFreePool
    // rather than the tagged FreePool.
    ExFreePool(urb);
    FreePool(list, kUsbTag);
    return status;
}

}  // namespace

// Sends the URB as an internal device control IRP and blocks until it completes; the result is the
// IRP's final status whether it completed at once or after STATUS_PENDING.
NTSTATUS SubmitUrbSynchronously(PDEVICE_OBJECT physicalDevice, PURB urb)
{
    PASSIVE_CODE();
    // The event and status block live on this stack, so the call must wait for completion and run
    // at PASSIVE_LEVEL.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, physicalDevice, nullptr, 0, nullptr, 0,
                                             TRUE, &done, &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The bus driver takes the URB from Argument1 of the stack location it receives.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(physicalDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

// Allocates a buffer of `length` bytes and makes up to retries + 1 attempts; one counts only if
// the bus succeeded, exactly `length` bytes came back and byte 1, bDescriptorType, equals `type`.
// With kDescriptorRetries 2, a device answering short twice and fully the third time still
// succeeds.
NTSTATUS GetDescriptor(PDEVICE_OBJECT physicalDevice, ULONG recipient, UCHAR type, UCHAR index, USHORT language,
                       ULONG retries, ULONG length, PVOID* descriptor)
{
    *descriptor = nullptr;
    // At least two bytes are needed because byte 1 is checked against the type.
    if (recipient >= sizeof kDescriptorFunctions / sizeof kDescriptorFunctions[0] || length < 2) return STATUS_INVALID_PARAMETER;
    auto* urb = static_cast<PURB>(AllocateNonPaged(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), kUsbTag));
    auto* buffer = static_cast<PUCHAR>(AllocateNonPaged(length, kUsbTag));
    if (urb == nullptr || buffer == nullptr) {
        FreePool(buffer, kUsbTag);
        FreePool(urb, kUsbTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS status = STATUS_DEVICE_DATA_ERROR;
    for (ULONG attempt = 0; attempt <= retries; ++attempt) {
        // The previous attempt's completion rewrote fields such as TransferBufferLength, so the
        // URB is cleared and rebuilt each time.
        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                                     buffer, nullptr, length, nullptr);
        // The builder addresses the device; the function is replaced to address the interface or
        // endpoint instead.
        urb->UrbHeader.Function = kDescriptorFunctions[recipient];
        status = SubmitUrbSynchronously(physicalDevice, urb);
        if (!NT_SUCCESS(status)) continue;
        if (urb->UrbControlDescriptorRequest.TransferBufferLength == length && buffer[1] == type) break;
        // A short reply or a wrong type counts as a failed attempt; the last attempt's status is
        // what the caller sees.
        status = STATUS_DEVICE_DATA_ERROR;
    }
    FreePool(urb, kUsbTag);
    if (!NT_SUCCESS(status)) {
        FreePool(buffer, kUsbTag);
        return status;
    }
    *descriptor = buffer;
    return STATUS_SUCCESS;
}

// Runs the start sequence in order: device descriptor, configuration header, full configuration
// descriptor, manufacturer and product strings, then configuration selection. Any failure returns
// at once, leaving what was stored in usb for ReleaseConfiguration to free.
NTSTATUS ConfigureDevice(UsbConfiguration* usb)
{
    PASSIVE_CODE();
    PDEVICE_OBJECT device = usb->physicalDevice;
    PVOID descriptor = nullptr;
    NTSTATUS status = GetDescriptor(device, 0, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, kDescriptorRetries,
                                    kDeviceDescriptorLength, &descriptor);
    if (!NT_SUCCESS(status)) return status;
    usb->deviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(descriptor);

    status = GetDescriptor(device, 0, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, kDescriptorRetries,
                           kConfigurationHeaderLength, &descriptor);
    if (!NT_SUCCESS(status)) return status;
    // Example: a header reporting wTotalLength 200 leads to a second read of exactly 200 bytes.
    const ULONG totalLength = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor)->wTotalLength;
    FreePool(descriptor, kUsbTag);
    if (totalLength < kConfigurationHeaderLength) return STATUS_DEVICE_DATA_ERROR;

    status = GetDescriptor(device, 0, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, kDescriptorRetries, totalLength,
                           &descriptor);
    if (!NT_SUCCESS(status)) return status;
    // Stored before the check, so a failed check leaves the buffer owned by usb rather than lost.
    usb->configDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor);
    usb->configLength = totalLength;
    // The device could have answered the full read with another total length,
    // or with lengths and counts that run past the bytes it sent.
    if (CheckConfigurationDescriptor(static_cast<const uint8_t*>(descriptor), totalLength) != DescriptorCheck::Ok) {
        return STATUS_DEVICE_DATA_ERROR;
    }

    // Product is read only if manufacturer succeeded.
    status = ReadStringDescriptor(device, usb->deviceDescriptor->iManufacturer);
    if (NT_SUCCESS(status)) status = ReadStringDescriptor(device, usb->deviceDescriptor->iProduct);
    if (!NT_SUCCESS(status)) return status;

    return SelectConfiguration(usb);
}

// Selects one alternate setting of an interface in the current configuration, replaces that
// interface's copy in usb and rebuilds the pipe table; returns the bus status of the selection
// unless the rebuild failed.
NTSTATUS SelectAlternateSetting(UsbConfiguration* usb, UCHAR interfaceNumber, UCHAR alternateSetting)
{
    PASSIVE_CODE();
    // Both are set by ConfigureDevice; without them there is no configuration to select within.
    if (usb->configDescriptor == nullptr || usb->configurationHandle == nullptr) return STATUS_DEVICE_DOES_NOT_EXIST;
    PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
        usb->configDescriptor, usb->configDescriptor, interfaceNumber, alternateSetting, -1, -1, -1);
    // An interface and setting pair absent from the configuration descriptor is refused before any
    // URB is sent.
    if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;

    const ULONG pipes = descriptor->bNumEndpoints;
    const ULONG urbLength = SelectInterfaceUrbLength(pipes);
    auto* urb = static_cast<PURB>(AllocateNonPaged(urbLength, kUsbTag));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildSelectInterfaceRequest(urb, USHORT(urbLength), usb->configurationHandle, interfaceNumber,
                                   alternateSetting);
    // Tells the bus driver how much room the URB has for pipe information, sized from the
    // descriptor's endpoint count.
    urb->UrbSelectInterface.Interface.Length = USHORT(InterfaceInformationLength(pipes));

    const NTSTATUS submitStatus = SubmitUrbSynchronously(usb->physicalDevice, urb);
    PUSBD_INTERFACE_INFORMATION copy = nullptr;
    if (NT_SUCCESS(submitStatus)) {
        copy = CopyInterfaceInformation(&urb->UrbSelectInterface.Interface, InterfaceInformationLength(pipes));
    } else {
        // The interface then contributes no pipes.
        copy = static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateNonPaged(InterfaceInformationLength(0), kUsbTag));
        if (copy != nullptr) {
            copy->Length = USHORT(InterfaceInformationLength(0));
            copy->InterfaceNumber = interfaceNumber;
            copy->AlternateSetting = alternateSetting;
        }
    }
    FreePool(urb, kUsbTag);

    bool replaced = false;
    // Only an interface already in interfaceInfo is replaced; its old copy is freed, and the pipe
    // table pointed into it, hence the rebuild below.
    for (ULONG i = 0; i < usb->interfaceCount && copy != nullptr; ++i) {
        if (usb->interfaceInfo[i] != nullptr && usb->interfaceInfo[i]->InterfaceNumber == interfaceNumber) {
            FreePool(usb->interfaceInfo[i], kUsbTag);
            usb->interfaceInfo[i] = copy;
            replaced = true;
            break;
        }
    }
    // A copy with no matching interface is discarded.
    if (!replaced) FreePool(copy, kUsbTag);
    // Runs in every case, including when no copy was made or none was replaced.
    const NTSTATUS rebuildStatus = RebuildPipeTable(usb);
    return NT_SUCCESS(rebuildStatus) ? submitStatus : rebuildStatus;
}

NTSTATUS ResetPipe(PDEVICE_OBJECT physicalDevice, USBD_PIPE_HANDLE pipe)
{
    PASSIVE_CODE();
    // A null handle is refused without sending anything.
    if (pipe == nullptr) return STATUS_INVALID_PARAMETER;
    auto* urb = static_cast<PURB>(AllocateNonPaged(kPipeRequestLength, kUsbTag));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbHeader.Length = kPipeRequestLength;
    urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = pipe;
    const NTSTATUS status = SubmitUrbSynchronously(physicalDevice, urb);
    FreePool(urb, kUsbTag);
    return status;
}

NTSTATUS SendSampleFrequency(PDEVICE_OBJECT physicalDevice, ULONG rate)
{
    return SendClassRequest(physicalDevice, kSampleFrequencyControl, kClockSourceIndex, rate, 4);
}

NTSTATUS SendFeatureUnitRequest(PDEVICE_OBJECT physicalDevice, FeatureUnit unit, ULONG value, ULONG channel,
                                bool isMute)
{
    // Any unit other than A uses the B index.
    const USHORT index = unit == FeatureUnit::A ? kFeatureUnitAIndex : kFeatureUnitBIndex;
    // Mute sends one byte, 1 for any nonzero value and 0 otherwise.
    if (isMute) return SendClassRequest(physicalDevice, kMuteControl, index, value != 0 ? 1 : 0, 1);
    // Volume sends the low 16 bits of value in two bytes; the channel goes into the low byte of
    // wValue offset by one, so channel 0 gives 0x0201 and channel 1 gives 0x0202.
    return SendClassRequest(physicalDevice, USHORT(kVolumeControl | (channel + 1)), index, value & 0xFFFF, 2);
}

// Turning on sets both interfaces whatever the first result; turning off sets the second to zero
// bandwidth only when the first succeeded. No status is returned.
void SelectStreamingInterfaces(UsbConfiguration* usb, bool on)
{
    if (on) {
        SelectAlternateSetting(usb, kFirstStreamingInterface, kActiveAlternateSetting);
        SelectAlternateSetting(usb, kSecondStreamingInterface, kActiveAlternateSetting);
    } else if (NT_SUCCESS(SelectAlternateSetting(usb, kFirstStreamingInterface, kZeroBandwidthAlternateSetting))) {
        SelectAlternateSetting(usb, kSecondStreamingInterface, kZeroBandwidthAlternateSetting);
    }
}

// Scans the pipe table for isochronous pipes: OUT pipes become playback, IN pipes with
// MaximumPacketSize 5 or more capture, and IN pipes of exactly 4 feedback. A later pipe of a role
// replaces an earlier one, and a role with no match stays null.
EndpointRoles FindEndpointRoles(const UsbConfiguration* usb)
{
    EndpointRoles roles = {};
    for (ULONG i = 0; i < usb->pipeCount; ++i) {
        PUSBD_PIPE_INFORMATION pipe = usb->pipeTable[i];
        if (pipe->PipeType != UsbdPipeTypeIsochronous) continue;
        if (!USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress)) {
            roles.playback = pipe;
        } else if (pipe->MaximumPacketSize >= 5) {
            roles.capture = pipe;
        } else if (pipe->MaximumPacketSize == 4) {
            roles.feedback = pipe;
        }
    }
    return roles;
}

// Sends the empty select-configuration request, ignoring its status, then frees the interface
// copies, their array and both descriptors, and resets each field it touched so a later call has
// nothing left to deconfigure.
void ReleaseConfiguration(UsbConfiguration* usb)
{
    PASSIVE_CODE();
    if (usb->configurationHandle != nullptr) {
        auto* urb = static_cast<PURB>(AllocateNonPaged(kDeconfigureLength, kUsbTag));
        if (urb != nullptr) {
            UsbBuildSelectConfigurationRequest(urb, kDeconfigureLength, nullptr);
            SubmitUrbSynchronously(usb->physicalDevice, urb);
            FreePool(urb, kUsbTag);
        }
        usb->configurationHandle = nullptr;
    }
    for (ULONG i = 0; i < usb->interfaceCount && usb->interfaceInfo != nullptr; ++i) FreePool(usb->interfaceInfo[i], kUsbTag);
    FreePool(usb->interfaceInfo, kUsbTag);
    usb->interfaceInfo = nullptr;
    usb->interfaceCount = 0;
    RtlZeroMemory(usb->pipeTable, sizeof usb->pipeTable);
    usb->pipeCount = 0;
    FreePool(usb->configDescriptor, kUsbTag);
    usb->configDescriptor = nullptr;
    FreePool(usb->deviceDescriptor, kUsbTag);
    usb->deviceDescriptor = nullptr;
}

}  // namespace nodral
