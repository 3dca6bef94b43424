// The device host's wire format: one message per SOCK_SEQPACKET packet,
// a 32-bit type and a 32-bit id, then the fields in order, little-endian,
// byte strings and text with a 32-bit length first. A request gets one Reply
// with its id; Completion, InterfaceChanged, Power, Map, Unmap and Sync come
// unasked (the first Map carries the pool's memory file as SCM_RIGHTS), and
// Synced answers a Sync without a reply of its own. Every length is checked
// against what the packet holds and against the limits.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/model/guiddef.h"

namespace um::wire {

enum class Type : uint32_t {
    // client -> host
    Hello = 1,         // name, window base, window bytes -> status
    Interfaces,        // has class, class           -> count, (class, path)...
    KeyExists,         // path                       -> bool
    ReadValue,         // path, name (UTF-16 bytes)  -> found, type, data
    Now,               //                            -> milliseconds
    Open,              // path                       -> status, handle
    Close,             // handle                     -> status
    Control,           // handle, code, out length, input   -> status, information, output
    ControlAsync,      // async id, handle, tag, code, out length, input -> done, status, information, output
    CancelIo,          // handle, tag (0: all)       -> status
    IsFile,            // handle                     -> bool
    CreateEvent,       // manual, initial            -> handle
    IsEvent,           // handle                     -> bool
    SetEvent,          // handle                     -> bool
    ResetEvent,        // handle                     -> bool
    Wait,              // handle, milliseconds (-1)  -> bool
    Synced,            // sequence of the Sync answered (no reply)
    Machine,           // MachineAction              -> status
    Pool,              // tag, driver service name (both empty: all) -> status, blocks, bytes
    Clock,             // ClockCommand, milliseconds -> status, milliseconds now (Run: once run)
    // host -> client
    Reply = 100,
    Completion,        // async id, status, information, output
    InterfaceChanged,  // arrival, class, path
    Power,             // resumed
    Map,               // user address, bytes, offset in the pool's memory file
    Unmap,             // user address, bytes
    Sync,              // sequence: answer with Synced once everything before is applied and the ports are idle
};

enum class MachineAction : uint32_t { PlugIn = 1, Unplug, Sleep, Resume };
enum class ClockCommand : uint32_t { Pause = 1, RunFree, Run };  // Run: the milliseconds given, then pause

// The address window a client reserves for user mappings of kernel pages.
inline constexpr uint64_t kMaxWindow = uint64_t{1} << 30;
inline constexpr uint64_t kPage = 4096;
inline constexpr uint64_t kMaxRunMilliseconds = uint64_t{24} * 3600 * 1000;

inline constexpr size_t kMaxMessage = 128 * 1024;
inline constexpr uint32_t kMaxTransfer = 64 * 1024;  // input or output of one request
inline constexpr uint32_t kMaxText = 4096;

class Writer {
  public:
    Writer(Type type, uint32_t id)
    {
        U32(static_cast<uint32_t>(type));
        U32(id);
    }
    Writer& U32(uint32_t value) { return Raw(&value, sizeof value); }
    Writer& U64(uint64_t value) { return Raw(&value, sizeof value); }
    Writer& I32(int32_t value) { return Raw(&value, sizeof value); }
    Writer& I64(int64_t value) { return Raw(&value, sizeof value); }
    Writer& Guid(const GUID& value) { return Raw(&value, sizeof value); }
    Writer& Bytes(const void* data, uint32_t size)
    {
        U32(size);
        return Raw(data, size);
    }
    Writer& Text(const std::string& text) { return Bytes(text.data(), static_cast<uint32_t>(text.size())); }
    const std::vector<uint8_t>& Data() const { return bytes_; }

  private:
    Writer& Raw(const void* data, size_t size)
    {
        const size_t at = bytes_.size();
        bytes_.resize(at + size);
        if (size != 0) std::memcpy(bytes_.data() + at, data, size);
        return *this;
    }
    std::vector<uint8_t> bytes_;
};

// Reads fields in order; a field past the end (or a length over `limit`)
// turns the reader bad and yields zeros.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
    bool Ok() const { return ok_; }
    bool Done() const { return ok_ && left_ == 0; }
    uint32_t U32() { return Fixed<uint32_t>(); }
    uint64_t U64() { return Fixed<uint64_t>(); }
    int32_t I32() { return Fixed<int32_t>(); }
    int64_t I64() { return Fixed<int64_t>(); }
    GUID Guid() { return Fixed<GUID>(); }
    // A pointer into the message and its length.
    const uint8_t* Bytes(uint32_t* size, uint32_t limit)
    {
        *size = U32();
        if (!ok_ || *size > limit || *size > left_) {
            ok_ = false;
            *size = 0;
            return nullptr;
        }
        const uint8_t* start = p_;
        p_ += *size;
        left_ -= *size;
        return start;
    }
    std::string Text(uint32_t limit = kMaxText)
    {
        uint32_t size = 0;
        const uint8_t* data = Bytes(&size, limit);
        return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
    }

  private:
    template <typename T>
    T Fixed()
    {
        T value{};
        if (!ok_ || left_ < sizeof value) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, p_, sizeof value);
        p_ += sizeof value;
        left_ -= sizeof value;
        return value;
    }
    const uint8_t* p_;
    size_t left_;
    bool ok_ = true;
};

}  // namespace um::wire
