// AsioDirectSound: the object an ASIO host creates through the class factory
// and drives through IASIO. asio_direct_sound.cpp holds identity, the opening
// of the device, channels, latencies, rates, clocks, positions, the error text
// and the control panel; asio_streaming.cpp the buffers, start and stop and the
// buffer-switch thread; settings_server.cpp the pipe; removal_window.cpp the
// device-removal window.
//
// Threads. The host calls IASIO on threads of its own (not always the same
// one, and sometimes from inside a callback). The buffer-switch thread (one
// per createBuffers) calls bufferSwitch and the host's messages; it is ended
// and joined by disposeBuffers, the destructor and device removal, or, when
// one of those runs on that thread itself (a host tearing down from inside a
// callback), it is left to finish on its own: it then touches nothing of the
// object and frees what it owns. The pipe thread (one per process) and the
// removal window act on the process's current object through a reference of
// their own, so a host that releases inside their message is safe.
//
// Locks. Each object's lock_ (an OS lock, recursive) is taken by every IASIO
// method; nothing waits for the buffer-switch thread while holding it, since
// a callback may call back into the driver. A callback begins only through
// the thread's gate in the Running state, and stop() leaves that state
// under the gate and then waits for the callback in progress, so no
// callback begins after stop() returns. A host may hold, around stop() and
// disposeBuffers, a lock its own callback takes: a callback still running
// after a bounded wait is taken to wait for it, and is let finish on its own
// with the buffers it uses kept alive.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>  // std::lock_guard
#include <vector>

#include "asio/com_server.h"
#include "asio/error_text.h"
#include "asio/failures.h"
#include "asio/sample_clock.h"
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

// What a start buffers, in samples. Every start begins both USB directions
// on one frame, so the sum is the same on each and is the round trip an
// impulse takes from an output buffer to an input buffer.
struct StreamLatencies {
    AsioLong input;
    AsioLong output;
};
// Input: a buffer switch comes once its buffer's last sample has arrived, so
// the first is a buffer old, after the device's input delay.
// Output, from that switch: the half the host fills goes to the channel ring
// two switches later, behind the buffer of silence primed at start, i.e.
// two buffers after the switch; then the control driver's playback transfers
// (`playbackTransferFrames`, PlaybackTransferFrames) and the device's output delay.
StreamLatencies ComputeLatencies(AsioLong bufferSize, uint32_t playbackTransferFrames, uint32_t deviceInputFrames,
                                 uint32_t deviceOutputFrames);

// An OS lock for std::lock_guard (the Windows toolchain's thread model has
// no std::mutex). Recursive: a host may call back into the driver from
// inside a message the holder sends it.
class OsLock {
  public:
    OsLock() { InitializeCriticalSection(&section_); }
    ~OsLock() { DeleteCriticalSection(&section_); }
    OsLock(const OsLock&) = delete;
    OsLock& operator=(const OsLock&) = delete;
    void lock() { EnterCriticalSection(&section_); }
    void unlock() { LeaveCriticalSection(&section_); }

  private:
    CRITICAL_SECTION section_;
};

// Where an object is in a host's sequence. Each IASIO call checks the state
// it needs; init, createBuffers and start step up, stop, disposeBuffers step
// down, and a removal of the device returns to Loaded from any state.
enum class DriverState : int32_t {
    Loaded,       // created; no device open
    Initialised,  // init found and opened the device
    Prepared,     // createBuffers made the buffers and the buffer-switch thread
    Running,      // start: the host is called back
};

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

    // The pipe server's commands (settings_server.cpp).
    void OnSampleRateMessage(double rate);
    void OnBufferSizeMessage(uint32_t size);
    // The removal window: the device went away.
    void OnDeviceRemoved();
    // The object has the device open (init succeeded and no removal since).
    bool HoldsDevice() const;

    // What the buffer-switch thread owns with the object: its port, the
    // notification records parked in the control driver and the lock held
    // around each wake's work. Shared, so that a thread left to finish on its
    // own (orphaned) keeps it.
    struct SwitchThread;

  private:
    bool AtLeast(DriverState state) const { return state_.load(std::memory_order_acquire) >= state; }
    bool Running() const { return state_.load(std::memory_order_acquire) == DriverState::Running; }
    void EnterState(DriverState state) { state_.store(state, std::memory_order_release); }

    struct BufferPair {
        int32_t* halves = nullptr;  // two halves of bufferSize samples
        ChannelRing* ring = nullptr;
        int32_t channel = -1;
    };

    void OnLastRelease() override;
    bool EnsureOpen();
    // The position and its stamp as getSamplePosition gives them, at any time.
    void ReadPosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp);
    ASIOCallbacks* Callbacks() const { return callbacks_.load(std::memory_order_acquire); }
    // asioMessage when the callbacks are installed; 0 otherwise.
    AsioLong HostMessage(AsioLong selector, AsioLong value = 0);
    // kAsioResetRequest at most once per stream, whoever notices first.
    void RequestReset();
    // Records the failure's text for getErrorMessage; returns its code.
    ASIOError Fail(Failure failure);
    static bool IsAllowedBufferSize(AsioLong size);

    // Streaming (asio_streaming.cpp).
    static DWORD WINAPI SwitchThreadMain(LPVOID parameter);
    // False when the host tore the object down from inside a callback: the
    // caller then returns at once, touching nothing of the object.
    // `stampTicks`: the performance counter the control driver wrote into
    // the completed notification.
    bool CompletionHandler(SwitchThread& thread, uint64_t stampTicks);
    bool ProcessingPass(SwitchThread& thread, uint64_t stampTicks);
    void OnStreamFailed(SwitchThread& thread);
    void FillTimeInfo();
    bool StartSwitchThread();
    void PrimeOutputs();
    void StopStreamLocked();
    // Takes the thread from the object: joined when called on another
    // thread, orphaned (left to end and clean up by itself) when called on
    // it. Called without lock_ held for the join; returns the thread to
    // finish with FinishSwitchThread once the device handles are closed.
    std::shared_ptr<SwitchThread> DetachSwitchThread();
    static void FinishSwitchThread(std::shared_ptr<SwitchThread> thread);
    // Waits for the callback in progress, if any (not on the thread itself).
    static void JoinCallback(const std::shared_ptr<SwitchThread>& thread);
    // Lets the thread finish alone, with the host's halves in its keeping.
    void Orphan(SwitchThread& thread);
    // Frees the host's buffer pairs and forgets (unregisters, when the device
    // is still there) their rings.
    void ReleaseBuffers(bool unregister);
    // What the object holds of the device, taken from it under lock_ and
    // given back after: closing the device's handles must not wait under
    // the lock a host thread may be blocked on.
    struct DeviceSide {
        void* ringArea = nullptr;
        bool open = false;
    };
    DeviceSide TakeDeviceSideLocked();  // flags cleared
    static void ReleaseDeviceSide(DeviceSide side);  // ring area freed, device closed
    // Everything disposeBuffers and the destructor take down, in order.
    void TearDown(bool closeDevice);
    uint64_t ChannelMask(const std::vector<BufferPair>& pairs) const;

    OsLock lock_;  // every IASIO method
    // Changed under lock_; read without it by the buffer-switch thread.
    std::atomic<DriverState> state_{DriverState::Loaded};
    std::atomic<bool> resetRequested_{false};
    int32_t switchesPerWakeLimit_ = 0;
    int32_t halfOffset_ = 0;
    int32_t mismatchCount_ = 0;
    std::atomic<ASIOCallbacks*> callbacks_{nullptr};
    ASIOTime timeInfo_ = {};
    OsLock positionLock_;  // the position and its stamp, read by host threads during a pass
    // The latest buffer's first sample: its position and the system time it
    // was at the converters. getSamplePosition and bufferSwitchTimeInfo give
    // this pair.
    ASIOTimeStamp timeStamp_ = {};
    double samplePosition_ = 0.0;
    double nextPosition_ = 0.0;  // the next buffer's first sample
    uint64_t counterFrequency_ = 0;
    // Under positionLock_: the stream's samples taken from the pending count
    // so far, and their clock.
    uint64_t samplesTaken_ = 0;
    SampleClock clock_;
    double sampleRate_ = 96000.0;
    int16_t inputChannels_ = 0;
    int16_t outputChannels_ = 0;
    std::vector<BufferPair> inputs_;
    std::vector<BufferPair> outputs_;
    int32_t bufferSize_ = 0;
    // The device buffer size the stream was made for; a wake that finds
    // another is a mismatch.
    std::atomic<uint32_t> streamDeviceSize_{0};
    int32_t currentHalf_ = 0;
    bool timeInfoMode_ = false;
    ErrorText errorText_{"Nodral"};
    std::shared_ptr<SwitchThread> switchThread_;  // under lock_
    void* ringArea_ = nullptr;
};

// The process's current driver object (the latest one created), with a
// reference for the caller, or null; the pipe thread and the removal window
// act on it and Release it after.
AsioDirectSound* AcquireCurrentDriver();
// Every object that holds the device, each with a reference for the caller.
std::vector<AsioDirectSound*> AcquireDriversHoldingDevice();
// Threads of the library still running its code (buffer-switch threads, the
// pipe thread, the removal window's): DllCanUnloadNow waits for them.
extern std::atomic<int32_t> g_liveThreads;

// The latency value last read from the settings (2..10 ms).
extern std::atomic<uint32_t> g_latencyValue;

// Pipe server (settings_server.cpp). Start: false when the thread cannot be created.
bool StartSettingsServer();
// Ends the server thread and waits for it; used when the last driver object goes.
void EndSettingsServer();
// Removal window (removal_window.cpp).
void CreateRemovalWindow();
void DestroyRemovalWindow();
// DllMain detach: the process is ending (Windows has already ended the
// threads) or the library is freed with threads still running.
void EndDriverThreadsAtUnload(bool processEnding);

}  // namespace nodral
