// The request block of the control interface: 136 bytes, used as input and
// output buffer of every request. A request is named (group, command).
// Fields are named by offset because most carry different values per command;
// the table beside each one lists its uses.
#pragma once

#include "shared/layout.h"

namespace nodral {

enum ControlGroup : uint32_t {
    kGroupDevice = 1,
    kGroupAsio = 2,
    kGroupSettings = 3,
};

// Open handshake (1,1): callers send the probe in +12 and +16 and keep the
// handle only if both come back as the answer.
inline constexpr uint32_t kHandshakeProbe = 0x4E445250;   // "PRDN"
inline constexpr uint32_t kHandshakeAnswer = 0x4E445241;  // "ARDN"

// Commands of the notification code.
inline constexpr uint32_t kParkNotification = 15;
inline constexpr uint32_t kCompleteAndParkNotification = 16;

struct ControlRequest {
    uint32_t group;        // 0: 1 device, 2 ASIO streaming, 3 settings
    uint32_t notRead4;     // 4: never read
    uint32_t command;      // 8
    uint32_t arg12;        // 12: handshake word, map/free flag
    uint64_t arg16;        // 16: handshake word, event handle, SettingsBlock user address
    uint64_t arg24;        // 24: event slot selector, StatusBlock user address, missed notifications
    uint64_t arg32;        // 32: mapping identifier, notification time stamp
    uint32_t arg40;        // 40: sample rate, buffer size
    uint32_t arg44;        // 44: direction, refuse-while-streaming flag, channel count
    uint32_t arg48;        // 48: channel, client, channel count
    int32_t arg52;         // 52: direction (signed)
    uint64_t arg56;        // 56: user address inside the shared buffer
    uint32_t arg64;        // 64
    uint32_t arg68;        // 68: channel bits
    uint32_t arg72;        // 72: streaming in/out word
    uint32_t arg76;        // 76: shared buffer size in bytes
    uint64_t arg80;        // 80: user address of the caller's pointer variable, event handle
    uint32_t arg88;        // 88
    uint32_t notUsed92;
    uint32_t arg96;        // 96: playback channel bits
    uint32_t arg100;       // 100: capture channel bits
    uint8_t notUsed104[8];
    uint64_t clientToken;  // 112: identifies the owner of the shared buffer
    uint8_t notUsed120[16];
};

static_assert(sizeof(ControlRequest) == 136);
NODRAL_CHECK_OFFSET(ControlRequest, group, 0);
NODRAL_CHECK_OFFSET(ControlRequest, command, 8);
NODRAL_CHECK_OFFSET(ControlRequest, arg12, 12);
NODRAL_CHECK_OFFSET(ControlRequest, arg16, 16);
NODRAL_CHECK_OFFSET(ControlRequest, arg24, 24);
NODRAL_CHECK_OFFSET(ControlRequest, arg32, 32);
NODRAL_CHECK_OFFSET(ControlRequest, arg40, 40);
NODRAL_CHECK_OFFSET(ControlRequest, arg44, 44);
NODRAL_CHECK_OFFSET(ControlRequest, arg48, 48);
NODRAL_CHECK_OFFSET(ControlRequest, arg52, 52);
NODRAL_CHECK_OFFSET(ControlRequest, arg56, 56);
NODRAL_CHECK_OFFSET(ControlRequest, arg64, 64);
NODRAL_CHECK_OFFSET(ControlRequest, arg68, 68);
NODRAL_CHECK_OFFSET(ControlRequest, arg72, 72);
NODRAL_CHECK_OFFSET(ControlRequest, arg76, 76);
NODRAL_CHECK_OFFSET(ControlRequest, arg80, 80);
NODRAL_CHECK_OFFSET(ControlRequest, arg88, 88);
NODRAL_CHECK_OFFSET(ControlRequest, arg96, 96);
NODRAL_CHECK_OFFSET(ControlRequest, arg100, 100);
NODRAL_CHECK_OFFSET(ControlRequest, clientToken, 112);

}  // namespace nodral
