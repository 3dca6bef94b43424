// A small model of Windows' audio engine driving one WaveRT endpoint stream:
// it opens the wave filter, negotiates the format (DataRangeIntersection, then
// PROPOSEDATAFORMAT), creates the pin, allocates the cyclic buffer with
// notifications, registers a notification event, subscribes to the filter's
// format-change event, and runs STOP, ACQUIRE, PAUSE, RUN.
//
// Render: the engine stays one packet ahead of the stream. Packets 0 and 1
// are written before RUN; each notification event means the stream took one
// more packet, and the engine writes the next one and announces it with
// SetWritePacket. A notification that finds the next packet not written in
// time is a glitch. Capture: each notification event means one more packet;
// GetReadPacket names it, and packets that went by unread are glitches.
//
// Pull mode (no notification event, as the engine runs a stream whose driver
// offers none): Service() asks the position and writes the buffer up to one
// buffer ahead of it (render) or reads up to it (capture).
//
// Service() does the engine's work for the time that has passed; call it
// after advancing the machine's clock. Query() makes the queries Windows makes
// at any moment (the engine after a notification, applications through their
// audio clock): position, packet count, presentation position. They must only
// read; Query() also checks that they agree with each other and with what the
// engine has seen, and counts what does not in QueryErrors().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/portcls/model.h"

namespace pcm {

struct EngineOptions {
    std::u16string filter;      // "WaveSpeaker1", "WaveMic1"
    ULONG notifications = 2;    // per cyclic buffer
    ULONG bufferMs = 10;
    USHORT bitsPerSample = 32;  // 32 (24 valid) or 16
    // Exclusive mode: the application's own format, proposed as it is
    // (IsFormatSupported, then the pin) instead of the intersection's. A
    // WAVE_FORMAT_PCM tag sends the plain WAVEFORMATEX.
    bool exclusive = false;
    WAVEFORMATEXTENSIBLE format{};
    bool pull = false;  // pull mode needs a few periods of buffer (bufferMs)
    // The process the engine runs in: it holds the filter's interface open,
    // which keeps the device's removal waiting until the engine lets go.
    km::Process* process = nullptr;
};

// One frame of 32-bit samples per channel, two channels.
using RenderSource = std::function<void(int32_t* samples, ULONG frames)>;
using CaptureSink = std::function<void(const int32_t* samples, ULONG frames)>;

class EngineStream {
  public:
    ~EngineStream();
    // Opens and negotiates at the device's current rate; the stream is in PAUSE.
    static NTSTATUS Open(PDEVICE_OBJECT fdo, const EngineOptions& options, std::unique_ptr<EngineStream>* out);

    void SetRenderSource(RenderSource source) { render_ = std::move(source); }
    void SetCaptureSink(CaptureSink sink) { capture_ = std::move(sink); }

    NTSTATUS Run();
    NTSTATUS Pause() { return pin_->SetState(KSSTATE_PAUSE); }
    // STOP, as the engine's idle stop does; Run() primes the buffer again.
    NTSTATUS Stop();
    void Service();
    void Query();
    // Closes the pin (as the engine does when the format-change event fires)...
    void Close() { ClosePin(); }
    // ...and opens it again at the device's current rate.
    NTSTATUS Renegotiate();

    bool FormatChangeSeen() const { return formatChange_->fired.load() != formatChangeHandled_; }
    ULONG Rate() const { return rate_; }
    uint64_t Glitches() const { return glitches_; }
    uint64_t Packets() const { return packets_; }
    uint64_t FramesMoved() const { return frames_; }
    uint64_t QueryErrors() const { return queryErrors_; }
    uint64_t Queries() const { return queries_; }
    Pin& StreamPin() { return *pin_; }
    Filter& StreamFilter() { return *filter_; }

  private:
    EngineStream() = default;
    NTSTATUS OpenPin();
    static std::vector<uint8_t> ExclusiveFormat(const WAVEFORMATEXTENSIBLE& wave);
    void ClosePin();
    void WritePacket(ULONG packet);
    void WriteFrames(uint64_t byteOffset, ULONG frames);
    void ReadFrames(uint64_t byteOffset, ULONG frames);
    NTSTATUS Prime();
    void ServicePull();
    uint64_t Unwrap(ULONG offset);

    PDEVICE_OBJECT fdo_ = nullptr;
    HANDLE handle_ = nullptr;
    EngineOptions options_;
    std::unique_ptr<Filter> filter_;
    std::unique_ptr<Pin> pin_;
    std::shared_ptr<EventSink> formatChange_ = std::make_shared<EventSink>();
    uint64_t formatChangeHandled_ = 0;
    KEVENT event_{};
    bool capture_side_ = false;
    ULONG rate_ = 0;
    ULONG frameBytes_ = 0;
    ULONG periodBytes_ = 0;
    ULONG consumed_ = 0;      // packets the stream has taken (render)
    ULONG written_ = 0;       // packets written (render)
    uint64_t glitches_ = 0;
    uint64_t packets_ = 0;
    uint64_t frames_ = 0;
    bool primed_ = false;
    uint64_t position_ = 0;    // the stream's position, unwrapped (bytes since STOP)
    uint64_t engineBytes_ = 0; // pull mode: written (render) or read (capture) up to here
    uint64_t queries_ = 0;
    uint64_t queryErrors_ = 0;
    RenderSource render_;
    CaptureSink capture_;
    std::vector<int32_t> scratch_;
};

}  // namespace pcm
