// Named pipes inside the model: what the Win32 calls in pipes.cpp share with
// the two kinds of pipe end. The machine's processes meet either in this OS
// process (pipes.cpp keeps them in memory) or, on a machine served by a device
// host, through Unix-domain sockets in the machine's pipe folder
// (pipe_sockets.cpp), so that programs in other OS processes reach them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/um/runtime.h"

namespace um {

// One end of a pipe in a handle table: a server instance or a client. Each
// call returns a Win32 error, ERROR_SUCCESS when it succeeded.
struct PipeEnd : Object {
    bool server = false;
    virtual DWORD Connect() { return ERROR_INVALID_HANDLE; }  // servers only
    virtual DWORD Disconnect() { return ERROR_INVALID_HANDLE; }
    // ERROR_MORE_DATA (with `read` set) when a message is longer than `size`.
    virtual DWORD Read(uint8_t* buffer, DWORD size, DWORD* read) = 0;
    virtual DWORD Write(const uint8_t* bytes, DWORD size) = 0;
};

// What CreateNamedPipeA asked for.
struct PipeMode {
    bool messages = false;      // written as messages (PIPE_TYPE_MESSAGE)
    bool readMessages = false;  // the server reads messages
    DWORD maxInstances = 0;
};

// Reads from `queue` as the read mode says: bytes across writes, or one
// message (ERROR_MORE_DATA when it does not fit; the rest stays).
DWORD TakeFromPipeQueue(std::deque<std::vector<uint8_t>>& queue, bool messages, uint8_t* buffer, DWORD size,
                        DWORD* read);

// Pipes across OS processes, in `folder`; `name` is the part after
// "\\.\pipe\", upper case. Null with `*error` set when they fail.
std::shared_ptr<PipeEnd> CreateSocketPipe(const std::string& folder, const std::string& name, const PipeMode& mode,
                                          DWORD* error);
std::shared_ptr<PipeEnd> OpenSocketPipe(const std::string& folder, const std::string& name, DWORD* error);

// The largest write a pipe across processes carries as one message.
inline constexpr DWORD kMaxSocketPipeMessage = 64 * 1024;

}  // namespace um
