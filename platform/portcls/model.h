// The port-class model seen from the model side (tests, the Machine, the
// audio-engine client): the kernel-streaming filters and pins PortCls builds
// from a miniport's PCFILTER_DESCRIPTOR, opened and driven the way Windows'
// audio engine does it. Never included by driver code.
//
// A filter is opened by a subdevice's registered name (what a create on its
// KSCATEGORY_AUDIO interface carries). Property and event requests are looked
// up in the filter's automation table and handed to the miniport's handlers
// as PCPROPERTY_REQUEST / PCEVENT_REQUEST. A pin is a WaveRT stream made by
// the miniport's NewStream; state changes step through every intermediate
// state as KS does. All calls into the driver run as the driver's code at
// PASSIVE_LEVEL, so the kernel model's verifier checks them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/km/model.h"
#include "platform/portcls/portcls.h"

namespace pcm {

class Filter;

// What an enabled event has seen. Shared between the filter and its owner.
struct EventSink {
    std::atomic<uint64_t> fired{0};
};

// The port-class state of one adapter device.
struct DeviceContext;
DeviceContext* ContextOf(PDEVICE_OBJECT fdo);

// Names of the subdevices registered on an adapter device, in order.
std::vector<std::u16string> SubdeviceNames(PDEVICE_OBJECT fdo);
// Physical connections registered on an adapter device: "from:pin->to:pin" by subdevice name.
std::vector<std::string> PhysicalConnections(PDEVICE_OBJECT fdo);
// ETW events a wave port received from its miniport (type and first value), by subdevice name.
struct EtwEvent {
    ULONG type;
    ULONGLONG data[4];
};
std::vector<EtwEvent> EtwEvents(PDEVICE_OBJECT fdo, const std::u16string& subdevice);
// Live port-class objects (ports and port streams) across all devices.
size_t LiveObjects();
// Drivers bound to the modelled KMDF through its loader, with the version they asked for.
struct KmdfBinding {
    PDRIVER_OBJECT driver;
    ULONG major;
    ULONG minor;
    std::u16string registryPath;
};
std::vector<KmdfBinding> KmdfBindings();

class Pin {
  public:
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    ULONG Id() const { return pinId_; }
    bool Capture() const { return capture_; }
    PMINIPORTWAVERTSTREAM Stream() const { return stream_; }
    IMiniportWaveRTStreamNotification* Notification() const { return notification_; }
    IMiniportWaveRTInputStream* Input() const { return input_; }
    IMiniportWaveRTOutputStream* Output() const { return output_; }
    IDrmAudioStream* Drm() const { return drm_; }

    // Steps through the states between the current one and `target`.
    NTSTATUS SetState(KSSTATE target);
    KSSTATE State() const { return state_; }

    // Event mode (notifications > 0) or polling mode (0).
    NTSTATUS AllocateBuffer(ULONG notifications, ULONG requestedBytes);
    void FreeBuffer();
    uint8_t* Buffer() const { return buffer_; }
    ULONG BufferBytes() const { return bufferBytes_; }

    NTSTATUS RegisterEvent(PKEVENT event);
    NTSTATUS UnregisterEvent(PKEVENT event);

    NTSTATUS GetPosition(KSAUDIO_POSITION* position);
    NTSTATUS GetPacketCount(ULONG* count);
    NTSTATUS GetPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position);
    NTSTATUS SetWritePacket(ULONG packet, ULONG flags = 0, ULONG eosLength = 0);
    NTSTATUS GetReadPacket(ULONG* packet, ULONG* flags, ULONG64* qpc, BOOL* moreData);

    // Runs `body` as the driver's code (verifier context).
    void AsDriver(const char* what, const std::function<void()>& body) const;

    // Closing releases the stream without freeing its buffer or unregistering
    // its events first, as a pin torn down abruptly does: the stream must clean up.
    void ReleaseAbruptlyOnClose() { abrupt_ = true; }

  private:
    friend class Filter;
    bool abrupt_ = false;
    Pin(Filter& filter, ULONG pinId, bool capture);
    Filter& filter_;
    ULONG pinId_;
    bool capture_;
    class PortStream* portStream_ = nullptr;
    PMINIPORTWAVERTSTREAM stream_ = nullptr;
    IMiniportWaveRTStreamNotification* notification_ = nullptr;
    IMiniportWaveRTInputStream* input_ = nullptr;
    IMiniportWaveRTOutputStream* output_ = nullptr;
    IDrmAudioStream* drm_ = nullptr;
    KSSTATE state_ = KSSTATE_STOP;
    PMDL mdl_ = nullptr;
    uint8_t* buffer_ = nullptr;
    ULONG bufferBytes_ = 0;
    bool eventMode_ = false;
    std::vector<PKEVENT> events_;
};

class Filter {
  public:
    // Opens the filter of a registered subdevice (nullptr: no such name).
    static std::unique_ptr<Filter> Open(PDEVICE_OBJECT fdo, const std::u16string& name);
    ~Filter();
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    const PCFILTER_DESCRIPTOR& Descriptor() const { return *descriptor_; }
    ULONG PinCount() const { return descriptor_->PinCount; }
    const PCPIN_DESCRIPTOR& PinDescriptor(ULONG pin) const;
    IMiniport* Miniport() const;
    const std::u16string& Name() const { return name_; }

    // A property request on the filter (node ULONG_MAX). `valueSize` in: the
    // value buffer's size; out: what the handler reported.
    NTSTATUS Property(const GUID& set, ULONG id, ULONG verb, void* instance, ULONG instanceSize, void* value,
                      ULONG* valueSize);
    // A pin property (KSP_PIN instance) for `pin`.
    NTSTATUS PinProperty(const GUID& set, ULONG id, ULONG verb, ULONG pin, void* value, ULONG* valueSize);
    // Enables an event on the filter (pin events name the pin).
    NTSTATUS EnableEvent(const GUID& set, ULONG id, ULONG pin, std::shared_ptr<EventSink> sink);
    void DisableEvents();
    // The miniport's DataRangeIntersection over the pin's data ranges.
    NTSTATUS Intersect(ULONG pin, const KSDATARANGE* clientRange, std::vector<uint8_t>* format);
    // Creates a pin (WaveRT stream) with `format`.
    NTSTATUS CreatePin(ULONG pin, const KSDATAFORMAT* format, std::unique_ptr<Pin>* out);

    void AsDriver(const char* what, const std::function<void()>& body) const;

  private:
    friend class Pin;
    Filter() = default;
    class Port* port_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    std::u16string name_;
    PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
    std::vector<ULONG> pinInstances_;
    std::vector<PKSEVENT_ENTRY> events_;
};

}  // namespace pcm
