// The direct-call interface between the endpoint driver and the control
// driver: the table returned for the product GUID by the child's
// IRP_MN_QUERY_INTERFACE, and the message passed to MessageDisPatch.
#pragma once

#include "shared/layout.h"

namespace nodral {

// Passed by pointer, owned by the caller; field meaning depends on the type.
struct EndpointMessage {
    uint32_t arg0;
    uint32_t arg4;
    uint32_t arg8;
    uint32_t arg12;
    uint64_t arg16;  // a 64-bit value, or two 32-bit words at 16 and 20
    uint64_t arg24;
    uint64_t arg32;
};

static_assert(sizeof(EndpointMessage) == 40);
NODRAL_CHECK_OFFSET(EndpointMessage, arg0, 0);
NODRAL_CHECK_OFFSET(EndpointMessage, arg4, 4);
NODRAL_CHECK_OFFSET(EndpointMessage, arg8, 8);
NODRAL_CHECK_OFFSET(EndpointMessage, arg12, 12);
NODRAL_CHECK_OFFSET(EndpointMessage, arg16, 16);
NODRAL_CHECK_OFFSET(EndpointMessage, arg24, 24);
NODRAL_CHECK_OFFSET(EndpointMessage, arg32, 32);

using InterfaceReferenceRoutine = void (*)(void* context);
using MessageDispatchRoutine = void (*)(void* engine, uint32_t type, EndpointMessage* message);
// Called from the playback completion each time a stream period has elapsed.
using StreamTickRoutine = void (*)(void* reserved, void* context, uint32_t accumulatedFrames);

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
    uint32_t one60;                                 // 60: 1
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
NODRAL_CHECK_OFFSET(ControlInterface, one60, 60);

inline constexpr uint16_t kControlInterfaceSize = sizeof(ControlInterface);
inline constexpr uint16_t kControlInterfaceVersion = 1;

}  // namespace nodral
