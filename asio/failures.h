// Every way an IASIO call fails: the ASIOError it returns and the text
// getErrorMessage then adds after the driver's name (none where the code
// says it all). The one place where a failure's code and text are chosen.
#pragma once

#include "platform/asio/asio.h"

namespace nodral {

enum class Failure {
    DeviceInUse,           // init: another process streams through the device
    NoHardware,            // init: no device
    OpenFailed,            // init: the device answered, but not as it should
    NoDevice,              // the device is not open (or went away)
    WrongState,            // the call does not fit where the object is
    BadParameter,
    RateNotSupported,
    NoSuchClock,
    NotRunning,            // no position while stopped
    BufferSizeNotAllowed,  // createBuffers: a size getBufferSize does not offer
    BufferSizeNotSet,      // createBuffers: the device refused the size
    OutOfMemory,
    NotSupported,          // future selectors and outputReady
};

struct FailureReport {
    ASIOError code;
    const char* text;  // null: nothing is added
};

constexpr FailureReport Describe(Failure failure)
{
    switch (failure) {
    case Failure::DeviceInUse: return {ASE_NotPresent, "Open ASIO failed: Could not open HW driver:  Asio is running!?\n"};
    case Failure::NoHardware: return {ASE_NotPresent, "Open ASIO failed: Could not open HW driver: no hardware!?\n"};
    case Failure::OpenFailed: return {ASE_NotPresent, "Open ASIO failed: Could not open HW driver:  HOP\n"};
    case Failure::NoDevice: return {ASE_NotPresent, nullptr};
    case Failure::WrongState: return {ASE_InvalidMode, nullptr};
    case Failure::BadParameter: return {ASE_InvalidParameter, nullptr};
    case Failure::RateNotSupported: return {ASE_NoClock, nullptr};
    case Failure::NoSuchClock: return {ASE_NotPresent, nullptr};
    case Failure::NotRunning: return {ASE_SPNotAdvancing, nullptr};
    case Failure::BufferSizeNotAllowed:
        return {ASE_InvalidMode, "ASIO Open Fails: createBuffers fail... bufferSize not allowed"};
    case Failure::BufferSizeNotSet: return {ASE_NoMemory, "ASIO Open Fails: createBuffers fail... SetSysLatency"};
    case Failure::OutOfMemory: return {ASE_NoMemory, nullptr};
    case Failure::NotSupported: return {ASE_NotPresent, nullptr};
    }
    return {ASE_HWMalfunction, nullptr};
}

}  // namespace nodral
