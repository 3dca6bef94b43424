// The user-mode model's one way to the kernel side: everything Win32 calls
// need from the machine (device I/O, kernel events, interface lists, the
// registry, the clock, device and power notifications) goes through these two
// interfaces. The in-process link calls the kernel model directly; a link to a
// device host in another OS process implements the same calls over a socket.
// Standard types only: neither the Win32 declarations nor the kernel's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/model/guiddef.h"

namespace um {

using KernelHandle = uint64_t;  // a handle in the kernel side's table of the process
using Status = int32_t;         // an NTSTATUS

inline constexpr Status kStatusSuccess = 0;
inline constexpr Status kStatusPending = 0x00000103;

struct InterfaceRecord {
    GUID classGuid;
    std::string path;  // the Win32 device path ("\\?\...")
};

// What the kernel side reports to user mode, from any thread.
struct LinkEvents {
    std::function<void(bool arrival, const InterfaceRecord& record)> interfaceChanged;
    std::function<void(bool resumed)> systemPower;  // false: going to sleep; true: resumed
};

// One modelled process of the machine.
class LinkProcess {
  public:
    virtual ~LinkProcess() = default;
    virtual Status Open(const std::string& path, KernelHandle* handle) = 0;
    virtual Status Close(KernelHandle handle) = 0;  // cleanup, then close once no request is left
    virtual Status Control(KernelHandle handle, uint32_t code, const void* input, uint32_t inputLength, void* output,
                           uint32_t outputLength, uint64_t* information) = 0;
    // Runs `done` once the request completes, possibly before returning.
    // `tag` names the request for CancelIo (the caller's OVERLAPPED).
    using Done = std::function<void(Status status, uint64_t information)>;
    virtual void ControlAsync(KernelHandle handle, uint32_t code, const void* input, uint32_t inputLength,
                              void* output, uint32_t outputLength, uint64_t tag, Done done) = 0;
    // Cancels the requests with `tag` on the handle, or all of them for 0;
    // STATUS_NOT_FOUND when none was outstanding.
    virtual Status CancelIo(KernelHandle handle, uint64_t tag) = 0;
    virtual bool IsFile(KernelHandle handle) = 0;

    // Kernel events: drivers can reference them by handle.
    virtual KernelHandle CreateEvent(bool manualReset, bool initialState) = 0;
    virtual bool IsEvent(KernelHandle handle) = 0;
    virtual bool SetEvent(KernelHandle handle) = 0;
    virtual bool ResetEvent(KernelHandle handle) = 0;
    // -1: forever. False on time-out.
    virtual bool Wait(KernelHandle handle, int64_t timeoutMilliseconds) = 0;
    // Whether user mode of the process has handled everything it was given
    // (its completion ports); a link whose machine steps virtual time across
    // processes asks it before each step.
    virtual void SetIdleProbe(std::function<bool()> probe) { (void)probe; }
};

class Link {
  public:
    virtual ~Link() = default;
    virtual std::unique_ptr<LinkProcess> CreateProcess(const std::string& name) = 0;
    // Present (enabled) interfaces, of one class or all, in registration order.
    virtual std::vector<InterfaceRecord> Interfaces(const GUID* classGuid) = 0;
    // Registry paths as "HKLM\..." or "HKCU\...".
    virtual bool KeyExists(const std::string& path) = 0;
    virtual bool ReadValue(const std::string& path, const std::u16string& name, uint32_t* type,
                           std::vector<uint8_t>* data) = 0;
    virtual uint64_t NowMilliseconds() = 0;
    virtual void Subscribe(LinkEvents events) = 0;
    virtual void Unsubscribe() = 0;
    // Where the machine's named pipes meet when its processes may be in other
    // OS processes (a folder of the machine's); empty: in this OS process.
    virtual std::string PipeFolder() { return {}; }
};

}  // namespace um
