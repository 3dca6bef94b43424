// The request block of the control interface: 136 bytes, used as input and
// output buffer of every request. A request is named (group, command).
// Most words carry a different value per command: each word is a union of
// its meanings, named for what they are, beside the raw word argNN (the
// offset) for code that treats the block as bytes.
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

// Commands of group 1, device identity.
enum DeviceCommand : uint32_t {
    kDeviceHandshake = 1,
    kDeviceChannelCounts = 6,
    kDeviceIdentity = 7,
    kDeviceReserved11 = 11,
    kDeviceReserved14 = 14,
};

// Commands of group 2, ASIO streaming.
enum AsioCommand : uint32_t {
    kAsioRegisterStartEvent = 1,
    kAsioSetSampleRate = 2,
    kAsioLookUpSharedBuffer = 3,
    kAsioSwitchChannels = 4,
    kAsioAllocateSharedBuffer = 5,
    kAsioStartStop = 7,
    kAsioRestart = 8,
    kAsioOwner = 9,
    kAsioMapStatus = 13,
    kAsioRegisterRing = 14,
};

// Commands of group 3, settings.
enum SettingsCommand : uint32_t {
    kSettingsRead = 1,
    kSettingsApply = 2,
    kSettingsMapStatus = 3,
    kSettingsSetBufferSize = 4,
    kSettingsBufferSize = 5,
    kSettingsRegisterRateEvent = 7,
    kSettingsApplyAndSave = 9,
    kSettingsActivity = 10,
    kSettingsRegisterHaltEvent = 16,
    kSettingsStopStreaming = 21,
    kSettingsDeviceDelays = 22,
};

struct ControlRequest {
    uint32_t group;     // 0: 1 device, 2 ASIO streaming, 3 settings
    uint32_t notRead4;  // 4: never read
    uint32_t command;   // 8
    union {             // 12
        uint32_t arg12;
        uint32_t mapFlag;         // (2,13), (3,3): 1 maps, anything else unmaps; (2,5): 0 with +24 and +32 unmaps too
        uint32_t handshakeWord1;  // (1,1) in and out; (1,7) out
    };
    union {  // 16
        uint64_t arg16;
        uint64_t handshakeWord2;   // (1,1) in and out; (1,7) out
        uint64_t startEvent;       // (2,1): event handle, 0 empties the slot
        uint64_t settingsAddress;  // (3,1), (3,2), (3,9): user address of a SettingsBlock
    };
    union {  // 24
        uint64_t arg24;
        uint64_t startEventSlot;       // (2,1): 1 selects slot 1, anything else slot 2
        uint64_t statusAddress;        // (2,13), (3,3) out; (2,5) in: the view to unmap
        uint64_t missedNotifications;  // notification out
    };
    union {  // 32
        uint64_t arg32;
        uint64_t mappingId;  // (2,13), (3,3) out; (2,5) in
        uint64_t timeStamp;  // notification out: the performance counter
    };
    union {  // 40
        uint32_t arg40;
        uint32_t sampleRate;  // (2,2) in
        uint32_t bufferSize;  // (3,4) in, (3,5) out
    };
    union {  // 44
        uint32_t arg44;
        uint32_t ringDirection;         // (2,14)
        uint32_t refuseWhileStreaming;  // (3,4): 1 refuses while any channel is on
        uint32_t inputChannels;         // (1,6) out
        uint32_t inputDelayFrames;      // (3,22) out
    };
    union {  // 48
        uint32_t arg48;
        uint32_t ringChannel;     // (2,14)
        uint32_t queryClient;     // (3,10): 0..3, above 3 any client
        uint32_t outputChannels;  // (1,6) out
        uint32_t outputDelayFrames;  // (3,22) out
    };
    union {  // 52
        int32_t arg52;
        int32_t queryDirection;  // (3,10): below 0 any, 0 playback, above 0 capture
    };
    union {  // 56
        uint64_t arg56;
        uint64_t ringAddress;  // (2,3), (2,14): user address inside the shared buffer
    };
    uint32_t arg64;  // 64: (1,11) out, always 0
    union {          // 68
        uint32_t arg68;
        uint32_t switchBits;  // (2,4): bits 0-15 playback, 16-31 capture
    };
    union {  // 72
        uint32_t arg72;
        uint32_t switchOn;   // (2,4), (2,7): 1 on or start; (2,8): nonzero restarts; cleared on return
        uint32_t asioOwner;  // (2,9) out: the owner's keep-alive word
    };
    union {  // 76
        uint32_t arg76;
        uint32_t sharedBufferBytes;  // (2,5): 0 frees
    };
    union {  // 80
        uint64_t arg80;
        uint64_t pointerAddress;  // (2,5): user address of the caller's pointer variable
        uint64_t settingsEvent;   // (3,7), (3,16): event handle, 0 empties the slot
    };
    union {  // 88
        uint32_t arg88;
        uint32_t activity;  // (3,10) out
    };
    uint32_t notUsed92;
    union {  // 96
        uint32_t arg96;
        uint32_t playbackBits;  // (2,7): channels 0 and 1 of the ASIO client
    };
    union {  // 100
        uint32_t arg100;
        uint32_t captureBits;  // (2,7)
    };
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
