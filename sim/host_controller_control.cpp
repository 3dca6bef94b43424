// URB dispatch and the default pipe. ExecuteLocked runs a non-isochronous URB
// (in Submit, or at the next frame in the pending mode): configuration and
// interface selection open and close pipes (completing the transfers still on
// them), pipe requests abort, reset or clear a halt, and descriptor, class,
// vendor and raw control transfers become setup packets the device answers on
// its own copy of the data. All under the controller's lock.
#include <algorithm>
#include <cstring>

#include "platform/usb/usbd_lib.h"
#include "sim/host_controller_private.h"
#include "sim/uac2_descriptors.h"

namespace sim {

namespace {

// Type bits of bmRequestType (bits 5 and 6): class is 1 and vendor is 2, OR'd with the recipient
// and direction bits when a setup packet is built.
constexpr uint8_t kRequestTypeClass = 0x20;
constexpr uint8_t kRequestTypeVendor = 0x40;

// Walks the descriptors that follow the interface descriptor, up to the next interface descriptor
// or the end of the configuration. It collects endpoint descriptors and skips any other type, such
// as class-specific ones. The interface must lie inside config, since both pointers are compared
// within one buffer.
std::vector<const USB_ENDPOINT_DESCRIPTOR*> EndpointsOf(const std::vector<uint8_t>& config,
                                                        const USB_INTERFACE_DESCRIPTOR& interface)
{
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
    const uint8_t* position = reinterpret_cast<const uint8_t*>(&interface) + interface.bLength;
    const uint8_t* end = config.data() + config.size();
    // A length under 2 would never advance the walk, and one running past the end would read
    // outside the buffer; either stops the walk, as does the next interface descriptor.
    while (end - position >= 2 && position[0] >= 2 && position[0] <= end - position &&
           position[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
        // An endpoint descriptor shorter than the struct is skipped rather than read past its
        // bytes.
        if (position[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && position[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR))
            endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(position));
        position += position[0];
    }
    return endpoints;
}

// Looks the interface and alternate setting up in the device's own configuration, never in the
// client's copy; callers treat nullptr as no such interface.
const USB_INTERFACE_DESCRIPTOR* DeviceInterface(const std::vector<uint8_t>& config, uint8_t number, uint8_t setting)
{
    return UsbdParseInterfaceDescriptorBounded(reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(config.data()),
                                               config.size(), nullptr, number, setting, -1, -1, -1);
}

uint8_t DeviceInterfaceCount(const std::vector<uint8_t>& config)
{
    // A configuration too short to hold its header counts as zero interfaces, so a client
    // declaring any interfaces is refused.
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return 0;
    return reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(config.data())->bNumInterfaces;
}

}  // namespace

// Every path writes UrbHeader.Status; a disconnected device fails every function with DEVICE_GONE
// before the function code is read.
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
                // The URB must be long enough to hold the frame number field before it is written.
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
            // Any other function, including isochronous ones that go through the queues, is
            // refused here.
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
        // Only the address is compared, so a handle to a closed pipe simply finds nothing.
        if (pipe.get() == handle) return pipe.get();
    }
    return nullptr;
}

// The Pipe pointers in interfacePipes_ do not own their pipes; pipes_ does. Each pipe's transfers
// are completed as canceled into out before its owner is erased, because erasing frees the Pipe.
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
    // The size check comes before anything is closed, so a buffer too small for the endpoints
    // leaves the interface's current pipes as they were.
    if (info->Length < GET_USBD_INTERFACE_SIZE(ULONG(endpoints.size()))) return false;
    CloseInterfaceLocked(descriptor.bInterfaceNumber, out);

    info->Class = descriptor.bInterfaceClass;
    info->SubClass = descriptor.bInterfaceSubClass;
    info->Protocol = descriptor.bInterfaceProtocol;
    // Interface handles are addresses derived from the configuration token, one per interface
    // number, so they change whenever the configuration is selected again.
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
        // bInterval is read as an exponent for every pipe type: 0 becomes 1, which is every
        // microframe, and 4 gives 1 << 3 = 8 microframes, one packet per frame.
        const uint8_t interval = std::clamp<uint8_t>(e.bInterval, 1, 16);
        pipe->periodMicroframes = 1u << (interval - 1);

        USBD_PIPE_INFORMATION& p = info->Pipes[i];
        p.MaximumPacketSize = pipe->maxPacketSize;
        p.EndpointAddress = e.bEndpointAddress;
        p.Interval = e.bInterval;
        p.PipeType = pipe->type;
        p.PipeHandle = pipe.get();
        // A size the client asked for is kept; only zero takes the default.
        if (p.MaximumTransferSize == 0) p.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        opened.push_back(pipe.get());
        pipes_.push_back(std::move(pipe));
    }
    return true;
}

USBD_STATUS HostController::SelectConfigurationLocked(URB* urb, Deliveries& out)
{
    // Unconfiguring needs only the fields before the interface list.
    if (!HeaderAtLeast(urb, offsetof(_URB_SELECT_CONFIGURATION, Interface))) return USBD_STATUS_INVALID_PARAMETER;
    _URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
    ULONG none = 0;
    // A null descriptor unconfigures: every interface's pipes are closed with their transfers
    // canceled, the token is dropped, and the device gets SET_CONFIGURATION with value 0.
    if (select.ConfigurationDescriptor == nullptr) {
        while (!interfacePipes_.empty()) CloseInterfaceLocked(interfacePipes_.begin()->first, out);
        configurationToken_.reset();
        select.ConfigurationHandle = nullptr;
        return DeviceRequestLocked({0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, nullptr, &none);
    }

    // Check every interface entry before anything changes.
    const uint8_t count = DeviceInterfaceCount(device_.ConfigurationDescriptor());
    // Only bNumInterfaces is read from the client's descriptor; it must match the device's count.
    if (select.ConfigurationDescriptor->bNumInterfaces != count) return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    std::vector<std::pair<USBD_INTERFACE_INFORMATION*, const USB_INTERFACE_DESCRIPTOR*>> entries;
    uint8_t* position = reinterpret_cast<uint8_t*>(&select.Interface);
    // The interface entries must fit within the length the URB header declares.
    const uint8_t* end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
    for (uint8_t i = 0; i < count; ++i) {
        // Each entry must have room for at least the zero-pipe size before its Length field is
        // trusted.
        if (end - position < ptrdiff_t(GET_USBD_INTERFACE_SIZE(0))) return USBD_STATUS_BUFFER_TOO_SMALL;
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(position);
        // A Length below the minimum would stop position from advancing, and one past the end
        // would run out of the URB.
        if (info->Length < GET_USBD_INTERFACE_SIZE(0) || info->Length > end - position)
            return USBD_STATUS_INVALID_PARAMETER;
        const USB_INTERFACE_DESCRIPTOR* descriptor = DeviceInterface(device_.ConfigurationDescriptor(), info->InterfaceNumber, info->AlternateSetting);
        if (descriptor == nullptr) return USBD_STATUS_INTERFACE_NOT_FOUND;
        // The entry must have room for a pipe record per endpoint of the chosen setting.
        if (info->Length < GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints)) return USBD_STATUS_BUFFER_TOO_SMALL;
        entries.emplace_back(info, descriptor);
        position += info->Length;
    }

    // The device is always set to configuration value 1. If it stalls, the old pipes and token
    // stay as they were, because closing comes after this.
    const USBD_STATUS status = DeviceRequestLocked({0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, nullptr, &none);
    if (!USBD_SUCCESS(status)) return USBD_STATUS_SET_CONFIG_FAILED;
    while (!interfacePipes_.empty()) CloseInterfaceLocked(interfacePipes_.begin()->first, out);
    // The token's address serves as the configuration handle; a fresh allocation for each
    // selection gives the handle that SelectInterfaceLocked compares against.
    configurationToken_ = std::make_unique<uint8_t[]>(8);
    // Entries were all checked above, so opening follows validation and no half-configured state
    // is left by a bad entry.
    for (auto& [info, descriptor] : entries) OpenInterfaceLocked(*descriptor, info, out);
    select.ConfigurationHandle = configurationToken_.get();
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS HostController::SelectInterfaceLocked(URB* urb, Deliveries& out)
{
    if (!HeaderAtLeast(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(0))) return USBD_STATUS_INVALID_PARAMETER;
    _URB_SELECT_INTERFACE& select = urb->UrbSelectInterface;
    // Selecting an interface needs a configuration and the handle from its last selection.
    if (configurationToken_ == nullptr || select.ConfigurationHandle != configurationToken_.get())
        return USBD_STATUS_INVALID_PARAMETER;
    USBD_INTERFACE_INFORMATION& info = select.Interface;
    // The entry's declared Length must fit inside the URB after the fixed header.
    if (info.Length < GET_USBD_INTERFACE_SIZE(0) ||
        urb->UrbHeader.Length < offsetof(_URB_SELECT_INTERFACE, Interface) + info.Length)
        return USBD_STATUS_INVALID_PARAMETER;
    const USB_INTERFACE_DESCRIPTOR* descriptor = DeviceInterface(device_.ConfigurationDescriptor(), info.InterfaceNumber, info.AlternateSetting);
    if (descriptor == nullptr) return USBD_STATUS_INTERFACE_NOT_FOUND;
    if (info.Length < GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints)) return USBD_STATUS_BUFFER_TOO_SMALL;

    ULONG none = 0;
    // 0x01 is a standard host-to-device request to an interface: wValue is the alternate setting
    // and wIndex the interface number.
    const USBD_STATUS status = DeviceRequestLocked(
        {0x01, USB_REQUEST_SET_INTERFACE, info.AlternateSetting, info.InterfaceNumber, 0}, nullptr, &none);
    // A stall from the device leaves the interface's current pipes open.
    if (!USBD_SUCCESS(status)) return status;
    // Reopening closes this interface's old pipes, completing their transfers as canceled, so
    // handles the client held for them stop matching.
    OpenInterfaceLocked(*descriptor, &info, out);
    return USBD_STATUS_SUCCESS;
}

// ABORT only cancels; SYNC_RESET_PIPE only restarts the stream; SYNC_CLEAR_STALL only sends
// CLEAR_FEATURE; SYNC_RESET_PIPE_AND_CLEAR_STALL does both of the last two.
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
        // 0x02 addresses the endpoint: wValue is the halt feature and wIndex is the pipe's
        // endpoint address.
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
    // Bit 7 of bmRequestType is the data direction: set for device-to-host.
    const bool in = (setup.bmRequestType & 0x80) != 0;
    // OUT data is copied in before the device runs, so the device never touches the client's
    // buffer.
    if (!in && setup.wLength > 0) std::memcpy(data.data(), buffer, setup.wLength);
    const ControlResult result = device_.Control(setup, data.data());
    // A stalled request reports no bytes moved.
    if (result.stalled) {
        *length = 0;
        return USBD_STATUS_STALL_PID;
    }
    // IN requests copy back only what the device produced: with wLength 64 and an 18-byte answer,
    // 18 bytes are copied and 18 is reported.
    if (in && result.length > 0) std::memcpy(buffer, data.data(), result.length);
    *length = ULONG(in ? result.length : setup.wLength);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS HostController::DescriptorRequestLocked(URB* urb)
{
    if (!HeaderAtLeast(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST))) return USBD_STATUS_INVALID_PARAMETER;
    _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
    // wLength is 16 bits, so longer buffers are refused rather than truncated, and a nonzero
    // length needs a buffer.
    if (r.TransferBufferLength > 0xFFFF || (r.TransferBufferLength > 0 && r.TransferBuffer == nullptr))
        return USBD_STATUS_INVALID_PARAMETER;
    uint8_t recipient = 0;
    if (r.Hdr.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE) recipient = 1;
    if (r.Hdr.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT) recipient = 2;
    // Always an IN request to the device, interface or endpoint (recipient 0, 1 or 2); wValue puts
    // the type in the high byte and the index in the low byte, so type 2, index 0 gives 0x0200,
    // and wIndex carries the language.
    const SetupPacket setup{uint8_t(0x80 | recipient), USB_REQUEST_GET_DESCRIPTOR,
                            uint16_t((r.DescriptorType << 8) | r.Index), r.LanguageId,
                            uint16_t(r.TransferBufferLength)};
    // TransferBufferLength is overwritten in place with the bytes moved.
    return DeviceRequestLocked(setup, r.TransferBuffer, &r.TransferBufferLength);
}

USBD_STATUS HostController::VendorClassRequestLocked(URB* urb)
{
    if (!HeaderAtLeast(urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST))) return USBD_STATUS_INVALID_PARAMETER;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
    if (r.TransferBufferLength > 0xFFFF || (r.TransferBufferLength > 0 && r.TransferBuffer == nullptr))
        return USBD_STATUS_INVALID_PARAMETER;
    // CLASS_DEVICE keeps these defaults: class type, device recipient.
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
    // Direction comes from TransferFlags, not from the function code.
    const uint8_t direction = USBD_TRANSFER_DIRECTION(r.TransferFlags) ? 0x80 : 0x00;
    // For example, VENDOR_INTERFACE with an IN flag gives 0x80 | 0x40 | 0x01 = 0xC1, plus any
    // reserved bits the client set.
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
    // The client's 8-byte setup packet supplies the request type, request, wValue and wIndex.
    const uint8_t* s = r.SetupPacket;
    uint8_t requestType = s[0];
    // TransferFlags decides bit 7, whatever the client's bmRequestType says.
    requestType = USBD_TRANSFER_DIRECTION(r.TransferFlags) ? (requestType | 0x80) : (requestType & 0x7F);
    // wValue and wIndex are little-endian byte pairs; wLength comes from the buffer length, not
    // from bytes 6 and 7 of the packet.
    const SetupPacket setup{requestType, s[1], uint16_t(s[2] | (s[3] << 8)), uint16_t(s[4] | (s[5] << 8)),
                            uint16_t(r.TransferBufferLength)};
    return DeviceRequestLocked(setup, r.TransferBuffer, &r.TransferBufferLength);
}

}  // namespace sim
