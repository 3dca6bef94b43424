// The three KMDF calls of Nodral25WDM, unbound. In a WDK build they are
// inline functions that call through the table of framework functions
// (WdfFunctions, with WdfDriverGlobals as first argument), which the kit's
// stub library fills: its entry point calls the framework loader's
// WdfVersionBind (wdfldr.sys) with the driver's bind information and then
// the driver's DriverEntry. Neither the table's indices nor the bind
// information's layout are documented, and mingw-w64 has no stub library, so
// this build cannot bind: the driver creation fails and DriverEntry returns
// before PortCls is initialised. The image exists for the checks of its
// imports, exports and headers; the shipped image comes from a WDK build.
#include "platform/audio_kernel.h"

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES, PWDF_DRIVER_CONFIG,
                         WDFDRIVER* driver)
{
    *driver = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER, PWDF_OBJECT_ATTRIBUTES, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT,
                                 WDFDEVICE* device)
{
    *device = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

VOID WdfObjectDelete(WDFOBJECT) {}
