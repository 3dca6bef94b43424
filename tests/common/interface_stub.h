// A stand-in kernel driver for the device access tests: it registers one
// device interface of a class the test picks (the control interface with a
// handshake answer of the test's choosing, or the endpoint interface) and
// records the notification-code requests it gets.
#pragma once

#include "platform/kernel.h"

inline constexpr ULONG kInterfaceStubTag = 0x62757453;  // 'Stub'

// Knobs and records (plain globals: kernel code has no static constructors).
struct InterfaceStubState {
    GUID interfaceClass;
    ULONG handshakeAnswer;  // put in both handshake words
    ULONG settingsRate;     // what a settings read (3,1) reports in words 0 and 2
    ULONG settingsLatency;
    ULONG bufferSizeAnswer;      // what a buffer size query (3,5) reports
    ULONG lastBufferSizeAsked;   // the size of the last set (3,4), which the stub takes without change
    LONG opens;
    LONG closes;
    LONG notifications;     // requests of the notification code
    ULONG lastCommand;
    ULONG lastWord68;
    ULONG lastWord72;
};
extern InterfaceStubState g_interfaceStub;

NTSTATUS InterfaceStubEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
