// The direct-call interface between the endpoint driver and the control
// driver: the table returned for the product GUID by the child's
// IRP_MN_QUERY_INTERFACE, and the message passed to MessageDisPatch.
#pragma once

#include "shared/layout.h"

namespace nodral {

struct FrameRing;

// Called from the playback completion each time a stream period has elapsed.
using StreamTickRoutine = void (*)(void* reserved, void* context, uint32_t accumulatedFrames);

// Message types of MessageDisPatch. 6, 12, 18, 19, 20 and 22 only read the
// engine and may be sent at DISPATCH_LEVEL; the others need PASSIVE_LEVEL.
enum EndpointMessageType : uint32_t {
    kMessageStreamDescription = 0,  // recorded by the sender's design only
    kMessageStreamSlot = 1,         // likewise
    kMessageNothing = 2,
    kMessageStreamStart = 3,
    kMessageStreamStop = 4,
    kMessageRequestRate = 5,
    kMessageQueryRate = 6,
    kMessageQueryBufferSize = 12,
    kMessageQueryReserved18 = 18,
    kMessageQueryChannelCounts = 19,
    kMessageQueryContainerBits = 20,
    kMessageQueryFreshDevice = 22,
    kMessageForceRate = 23,
    kMessageRegisterRing = 24,
    kMessageRegisterPeriodRoutine = 25,
};

// Type 4 with this direction clears the pending period flags and switches nothing.
inline constexpr uint32_t kStreamStopFlagsOnly = 4;
// Type 5 with this mode sets the rate even when it is already the current one.
inline constexpr uint32_t kRequestRateForced = 3;

// Passed by pointer, lives in the sender's stack frame. Each word is a union
// of its meanings per message type, beside the raw word argNN (the offset).
struct EndpointMessage {
    union {  // 0
        uint32_t arg0;
        uint32_t direction;        // 3, 4, 24, 25 in: 0 playback, 1 capture
        uint32_t forcedRate;       // 23 in: Hz
        uint32_t bufferFrames;     // 12 out: the period in frames
        uint32_t playbackChannels; // 19 out
        uint32_t playbackBits;     // 20 out: container bits
        uint32_t freshDevice;      // 22 out: 1 once after the device was created
    };
    union {  // 4
        uint32_t arg4;
        uint32_t endpointIndex;    // 3, 4, 24 in
        uint32_t requestedRate;    // 5 in: Hz
        uint32_t periodFrames;     // 25 in
        uint32_t captureChannels;  // 19 out
        uint32_t captureBits;      // 20 out
        uint32_t playbackFifoFrames;  // 12 out: frames between the mixer and the wire (0 without an engine)
    };
    union {  // 8
        uint32_t arg8;
        uint32_t pin;              // 3, 4, 24 in: not read
        uint32_t clockIndex;       // 25 in: the endpoint index of the period clock
        uint32_t outputDelayFrames;  // 12 out: the device's, from the wire to its output
    };
    union {  // 12
        uint32_t arg12;
        uint32_t channelCount;     // 3, 4, 24 in
        uint32_t currentRate;      // 6 out: Hz, 0 without an engine
        uint32_t inputDelayFrames;  // 12 out: the device's, from its input to the wire
    };
    union {  // 16
        uint64_t arg16;
        FrameRing* ring;           // 24 in: NULL withdraws the stream's ring
        struct {
            uint32_t rateValue;    // 5 in: kept, no effect
            uint32_t rateMode;     // 5 in: kRequestRateForced forces the change
        };
        uint64_t clockValue;       // 25 in: not read
        uint32_t captureFifoFrames;  // 12 out: frames a capture transfer holds before it completes
    };
    union {  // 24
        uint64_t arg24;
        uint32_t rateStatus;       // 5 out: NTSTATUS
        uint32_t ringChannelCount; // 24 in: the channel count again; 0 on withdrawal
        StreamTickRoutine tickRoutine;  // 25 in: NULL disables the calls
    };
    union {  // 32
        uint64_t arg32;
        void* tickContext;         // 25 in: the routine's context; NULL disables the calls
    };
};

static_assert(sizeof(EndpointMessage) == 40);
NODRAL_CHECK_OFFSET(EndpointMessage, direction, 0);
NODRAL_CHECK_OFFSET(EndpointMessage, endpointIndex, 4);
NODRAL_CHECK_OFFSET(EndpointMessage, periodFrames, 4);
NODRAL_CHECK_OFFSET(EndpointMessage, clockIndex, 8);
NODRAL_CHECK_OFFSET(EndpointMessage, channelCount, 12);
NODRAL_CHECK_OFFSET(EndpointMessage, currentRate, 12);
NODRAL_CHECK_OFFSET(EndpointMessage, ring, 16);
NODRAL_CHECK_OFFSET(EndpointMessage, rateValue, 16);
NODRAL_CHECK_OFFSET(EndpointMessage, rateMode, 20);
NODRAL_CHECK_OFFSET(EndpointMessage, rateStatus, 24);
NODRAL_CHECK_OFFSET(EndpointMessage, tickRoutine, 24);
NODRAL_CHECK_OFFSET(EndpointMessage, tickContext, 32);

using InterfaceReferenceRoutine = void (*)(void* context);
using MessageDispatchRoutine = void (*)(void* engine, uint32_t type, EndpointMessage* message);

// Begins like the platform's INTERFACE record (Size, Version, Context,
// reference and dereference), so the query-interface path can treat it as one.
struct ControlInterface {
    uint16_t size;                                  // 0: 64
    uint16_t version;                               // 2: 1
    uint32_t pad4;
    void* context;                                  // 8: the function device's extension
    InterfaceReferenceRoutine interfaceReference;   // 16
    InterfaceReferenceRoutine interfaceDereference; // 24
    MessageDispatchRoutine messageDispatch;         // 32: MessageDisPatch
    void* engine;                                   // 40: first argument of messageDispatch
    uint32_t notWritten48;                          // 48: the caller zeroes it
    uint32_t instanceNumber;                        // 52: the child's instance number
    uint32_t startSampleRate;                       // 56
    uint32_t reservedOne;                            // 60: always 1; no reader depends on it
};

static_assert(sizeof(ControlInterface) == 64);
NODRAL_CHECK_OFFSET(ControlInterface, size, 0);
NODRAL_CHECK_OFFSET(ControlInterface, version, 2);
NODRAL_CHECK_OFFSET(ControlInterface, context, 8);
NODRAL_CHECK_OFFSET(ControlInterface, interfaceReference, 16);
NODRAL_CHECK_OFFSET(ControlInterface, interfaceDereference, 24);
NODRAL_CHECK_OFFSET(ControlInterface, messageDispatch, 32);
NODRAL_CHECK_OFFSET(ControlInterface, engine, 40);
NODRAL_CHECK_OFFSET(ControlInterface, notWritten48, 48);
NODRAL_CHECK_OFFSET(ControlInterface, instanceNumber, 52);
NODRAL_CHECK_OFFSET(ControlInterface, startSampleRate, 56);
NODRAL_CHECK_OFFSET(ControlInterface, reservedOne, 60);

inline constexpr uint16_t kControlInterfaceSize = sizeof(ControlInterface);
inline constexpr uint16_t kControlInterfaceVersion = 1;

}  // namespace nodral
