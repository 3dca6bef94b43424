// AsioDirectSound: the object an ASIO host creates through the class factory
// and drives through IASIO. asio_direct_sound.cpp holds identity, the opening
// of the device, channels, latencies, rates, clocks, positions, the error text
// and the control panel; asio_streaming.cpp the buffers, start and stop and the
// buffer-switch thread; settings_server.cpp the pipe; removal_window.cpp the
// device-removal window.
//
// Threads. The host calls IASIO on its own thread, which also runs the
// removal window. The buffer-switch thread (one per createBuffers) calls the
// host's bufferSwitch and, on a buffer-size mismatch, asioMessage; it is
// ended and joined by disposeBuffers, by the destructor and at device
// removal, so no callback comes from it once those return. The pipe thread
// (one per process) calls stop and the host's messages; it and the removal
// window act on the process's current object under HostMessageLock(), which
// createBuffers, disposeBuffers, start, stop and the destructor take too, so
// neither acts on buffers being made or torn down. The buffer-switch thread
// never takes it (it is joined under it).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>  // std::lock_guard
#include <vector>

#include "asio/com_server.h"
#include "asio/error_text.h"
#include "common/asio_device.h"
#include "platform/asio/asio.h"
#include "shared/ring_formats.h"

namespace nodral {

inline constexpr int kMaxAsioChannels = 64;
inline constexpr double kSupportedRates[] = {96000.0};
inline constexpr int kNotificationRecords = 100;
inline constexpr int kMismatchWakesBeforeStop = 50;
inline constexpr int kInputRechecks = 16;

bool IsSupportedRate(double rate);
bool IsPowerOfTwo(uint32_t value);  // 0 included, as the buffer-size test takes it

class AsioDirectSound final : public IASIO, public CUnknown {
  public:
    static CUnknown* Create(IUnknown* outer, HRESULT* result);
    AsioDirectSound(IUnknown* outer, HRESULT* result);
    ~AsioDirectSound() override;

    // IUnknown, forwarded to the outer unknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override { return Outer()->QueryInterface(id, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return Outer()->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return Outer()->Release(); }
    HRESULT NonDelegatingQueryInterface(REFIID id, void** out) override;

    // IASIO
    ASIOBool STDMETHODCALLTYPE init(void* sysHandle) override;
    void STDMETHODCALLTYPE getDriverName(char* name) override;
    AsioLong STDMETHODCALLTYPE getDriverVersion() override;
    void STDMETHODCALLTYPE getErrorMessage(char* string) override;
    ASIOError STDMETHODCALLTYPE start() override;
    ASIOError STDMETHODCALLTYPE stop() override;
    ASIOError STDMETHODCALLTYPE getChannels(AsioLong* numInputChannels, AsioLong* numOutputChannels) override;
    ASIOError STDMETHODCALLTYPE getLatencies(AsioLong* inputLatency, AsioLong* outputLatency) override;
    ASIOError STDMETHODCALLTYPE getBufferSize(AsioLong* minSize, AsioLong* maxSize, AsioLong* preferredSize,
                                              AsioLong* granularity) override;
    ASIOError STDMETHODCALLTYPE canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError STDMETHODCALLTYPE getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError STDMETHODCALLTYPE setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError STDMETHODCALLTYPE getClockSources(ASIOClockSource* clocks, AsioLong* numSources) override;
    ASIOError STDMETHODCALLTYPE setClockSource(AsioLong reference) override;
    ASIOError STDMETHODCALLTYPE getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError STDMETHODCALLTYPE getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError STDMETHODCALLTYPE createBuffers(ASIOBufferInfo* bufferInfos, AsioLong numChannels, AsioLong bufferSize,
                                              ASIOCallbacks* callbacks) override;
    ASIOError STDMETHODCALLTYPE disposeBuffers() override;
    ASIOError STDMETHODCALLTYPE controlPanel() override;
    ASIOError STDMETHODCALLTYPE future(AsioLong selector, void* opt) override;
    ASIOError STDMETHODCALLTYPE outputReady() override;

    // The pipe server's commands (settings_server.cpp), under HostMessageLock().
    void OnSampleRateMessage(double rate);
    void OnBufferSizeMessage(uint32_t size);
    // The removal window, under HostMessageLock(): the device went away.
    void OnDeviceRemoved();

  private:
    struct BufferPair {
        int32_t* halves = nullptr;  // two halves of bufferSize samples
        ChannelRing* ring = nullptr;
        int32_t channel = -1;
    };

    bool EnsureOpen();
    ASIOCallbacks* Callbacks() const { return callbacks_.load(std::memory_order_acquire); }
    // asioMessage when the callbacks are installed; 0 otherwise.
    AsioLong HostMessage(AsioLong selector, AsioLong value = 0);
    void AppendError(const char* text) { errorText_.Append(text); }

    // Streaming (asio_streaming.cpp).
    static DWORD WINAPI SwitchThread(LPVOID parameter);
    void CompletionHandler();
    void ProcessingPass();
    void FillTimeInfo();
    bool StartSwitchThread();
    void PrimeOutputs();
    void StopStream();
    // Ends and joins the buffer-switch thread, closes its port. False when
    // called on that thread itself (it cannot be joined there).
    bool EndSwitchThread();
    // Frees the host's buffer pairs and forgets (unregisters, when the device
    // is still there) their rings.
    void ReleaseBuffers(bool unregister);
    void FreeNotificationRecords();
    void ReleaseDeviceSide();  // ring area freed, device closed, flag cleared
    uint64_t ChannelMask(const std::vector<BufferPair>& pairs) const;

    std::atomic<int32_t> deviceOpen_{0};
    std::atomic<int32_t> buffersCreated_{0};
    std::atomic<int32_t> started_{0};
    int32_t switchesPerWakeLimit_ = 0;
    int32_t halfOffset_ = 0;
    std::vector<std::unique_ptr<PendingControlRequest>> records_;
    int32_t mismatchCount_ = 0;
    std::atomic<ASIOCallbacks*> callbacks_{nullptr};
    ASIOTime timeInfo_ = {};
    ASIOTimeStamp timeStamp_ = {};
    double samplePosition_ = 0.0;
    double sampleRate_ = 96000.0;
    int16_t inputChannels_ = 0;
    int16_t outputChannels_ = 0;
    std::vector<BufferPair> inputs_;
    std::vector<BufferPair> outputs_;
    int32_t bufferSize_ = 0;
    int32_t currentHalf_ = 0;
    bool timeInfoMode_ = false;
    ErrorText errorText_{"Nodral"};
    HANDLE port_ = nullptr;
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
    void* ringArea_ = nullptr;
};

// A recursive lock of the driver's own: a host may release the object from
// inside a message the lock holder sends it. Held only around host messages
// and tear-down, never on the streaming path, so waiting is a plain yield.
// (The Windows toolchain's thread model has no std::mutex.)
class HostLock {
  public:
    void lock()
    {
        const DWORD self = GetCurrentThreadId();
        if (owner_.load(std::memory_order_acquire) == self) {
            ++depth_;
            return;
        }
        DWORD expected = 0;
        while (!owner_.compare_exchange_weak(expected, self, std::memory_order_acquire)) {
            expected = 0;
            Sleep(1);
        }
        depth_ = 1;
    }
    void unlock()
    {
        if (--depth_ == 0) owner_.store(0, std::memory_order_release);
    }

  private:
    std::atomic<DWORD> owner_{0};
    int depth_ = 0;  // changed only by the owner
};

// The process's current driver object, set by the constructor and cleared by
// the destructor; read by the pipe thread and the removal window under
// HostMessageLock().
AsioDirectSound* CurrentDriver();
HostLock& HostMessageLock();

// Process-wide values shared by the parts of the driver.
extern std::atomic<uint32_t> g_deviceBufferSize;
extern std::atomic<uint32_t> g_latencyValue;

// Pipe server (settings_server.cpp). Start: false when the thread cannot be created.
bool StartSettingsServer();
// Ends the server thread and waits for it; used when the last driver object goes.
void EndSettingsServer();
// Removal window (removal_window.cpp).
void CreateRemovalWindow();
void DestroyRemovalWindow();
void UnregisterRemovalWindowClass();  // with no window left: at the last object and at unload
// DllMain detach: the process is ending (Windows has already ended the
// threads) or the library is freed with threads still running.
void EndDriverThreadsAtUnload(bool processEnding);

}  // namespace nodral
