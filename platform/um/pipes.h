// Named pipes inside the model: what the Win32 calls in pipes.cpp share with
// the two kinds of pipe end. The machine's processes meet either in this OS
// process (pipes.cpp keeps them in memory) or, on a machine served by a device
// host, through Unix-domain sockets in the machine's pipe folder
// (pipe_sockets.cpp), so that programs in other OS processes reach them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/um/runtime.h"

namespace um {

// How a Connect or Read that has to wait does so.
struct PipeWait {
    bool block = true;                             // false: ERROR_IO_PENDING instead of waiting
    const std::atomic<bool>* cancelled = nullptr;  // set while waiting: ERROR_OPERATION_ABORTED
};

// An overlapped operation in progress on a pipe end (pipes.cpp).
struct PendingPipeIo;

// One end of a pipe in a handle table: a server instance or a client. Each
// call returns a Win32 error, ERROR_SUCCESS when it succeeded.
struct PipeEnd : Object {
    bool server = false;
    bool overlapped = false;  // FILE_FLAG_OVERLAPPED
    virtual DWORD Connect(const PipeWait& wait)  // servers only
    {
        (void)wait;
        return ERROR_INVALID_HANDLE;
    }
    virtual DWORD Disconnect() { return ERROR_INVALID_HANDLE; }
    // ERROR_MORE_DATA (with `read` set) when a message is longer than `size`.
    virtual DWORD Read(uint8_t* buffer, DWORD size, DWORD* read, const PipeWait& wait) = 0;
    virtual DWORD Write(const uint8_t* bytes, DWORD size) = 0;
    // Wakes the calls waiting on this end, so that they look at their cancel flags.
    virtual void WakeWaiters() = 0;
    // The handle closes: its pending operations are cancelled and have
    // completed before the end itself closes (Close).
    void OnClose() final;
    virtual void Close() {}

    std::mutex ioMutex;
    std::condition_variable ioDone;
    std::vector<std::shared_ptr<PendingPipeIo>> pending;  // under ioMutex
};

// A pipe's DACL: entries in order, each allowing or denying reading and
// writing to one SID.
struct PipeAce {
    bool deny = false;
    bool read = false;
    bool write = false;
    std::string sid;
};
// The DACL of a pipe made without a security descriptor.
std::vector<PipeAce> DefaultPipeDacl(const std::string& creator);
// The DACL of a descriptor made by ConvertStringSecurityDescriptorToSecurityDescriptorA;
// false when `descriptor` is not one.
bool ReadSecurityDescriptor(const void* descriptor, std::vector<PipeAce>* aces);
// Windows' access check: entries in order, a deny of a right still needed refuses.
bool AccessAllowed(const std::vector<PipeAce>& dacl, const std::vector<std::string>& sids, bool read, bool write);

// What CreateNamedPipeA asked for.
struct PipeMode {
    bool messages = false;      // written as messages (PIPE_TYPE_MESSAGE)
    bool readMessages = false;  // the server reads messages
    DWORD maxInstances = 0;
    bool firstInstance = false;  // FILE_FLAG_FIRST_PIPE_INSTANCE
    std::vector<PipeAce> dacl;
};

// Reads from `queue` as the read mode says: bytes across writes, or one
// message (ERROR_MORE_DATA when it does not fit; the rest stays).
DWORD TakeFromPipeQueue(std::deque<std::vector<uint8_t>>& queue, bool messages, uint8_t* buffer, DWORD size,
                        DWORD* read);

// Pipes across OS processes, in `folder`; `name` is the part after
// "\\.\pipe\", upper case. Null with `*error` set when they fail.
std::shared_ptr<PipeEnd> CreateSocketPipe(const std::string& folder, const std::string& name, const PipeMode& mode,
                                          DWORD* error);
// Across OS processes every modelled process is the folder's Unix user, so
// the DACL is not checked there.
std::shared_ptr<PipeEnd> OpenSocketPipe(const std::string& folder, const std::string& name, DWORD* error);

// The largest write a pipe across processes carries as one message.
inline constexpr DWORD kMaxSocketPipeMessage = 64 * 1024;

}  // namespace um
