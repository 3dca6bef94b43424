// The binding to the kernel-mode driver framework, done as the kit's stub
// library does it for a framework driver: the image's entry binds the driver
// to KMDF 1.15 through the framework loader (WdfVersionBind in WDFLDR.SYS),
// which writes the framework's table of functions into g_functions and hands
// back the driver's globals; only then does the driver's own entry run. The
// driver's unload is wrapped so that the binding is released after it, and an
// entry that fails releases it at once. Each framework call of the driver goes
// through the table at the framework's published index, the globals first.
//
// The same code runs in the model, against the port-class model's loader.
#include "wdm/driver.h"
#include "wdm/private.h"

namespace nodral::wdm {
namespace {

// The framework version the driver is built for and the size of the
// framework's table at that version.
inline constexpr ULONG kKmdfMajor = 1;
inline constexpr ULONG kKmdfMinor = 15;
inline constexpr ULONG kKmdfFunctionCount = 444;

// Indices of the functions this driver calls in the framework's table; the
// table only grows at its end, so they hold for every later version too.
inline constexpr ULONG kWdfDriverCreateIndex = 116;
inline constexpr ULONG kWdfDeviceMiniportCreateIndex = 200;
inline constexpr ULONG kWdfDriverMiniportUnloadIndex = 201;
inline constexpr ULONG kWdfObjectDeleteIndex = 208;

using PfnDriverCreate = NTSTATUS (*)(PWDF_DRIVER_GLOBALS, PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES,
                                     PWDF_DRIVER_CONFIG, WDFDRIVER*);
using PfnDeviceMiniportCreate = NTSTATUS (*)(PWDF_DRIVER_GLOBALS, WDFDRIVER, PWDF_OBJECT_ATTRIBUTES, PDEVICE_OBJECT,
                                             PDEVICE_OBJECT, PDEVICE_OBJECT, WDFDEVICE*);
using PfnDriverMiniportUnload = VOID (*)(PWDF_DRIVER_GLOBALS, WDFDRIVER);
using PfnObjectDelete = VOID (*)(PWDF_DRIVER_GLOBALS, WDFOBJECT);

WCHAR g_component[] = WSTR("KmdfLibrary");
WDFFUNC* g_functions = nullptr;  // written by the loader through the bind record
PWDF_DRIVER_GLOBALS g_globals = nullptr;
WDF_BIND_INFO g_bindInfo = {};
// The loader wants the registry path again at unbind; the caller's copy only
// lives through DriverEntry.
UNICODE_STRING g_bindPath = {};
PDRIVER_UNLOAD g_driverUnload = nullptr;

template <typename Function>
Function Framework(ULONG index)
{
    return reinterpret_cast<Function>(g_functions[index]);
}

void Unbind()
{
    WdfVersionUnbind(&g_bindPath, &g_bindInfo, reinterpret_cast<PWDF_COMPONENT_GLOBALS>(g_globals));
    g_functions = nullptr;
    g_globals = nullptr;
    ExFreePoolWithTag(g_bindPath.Buffer, kBindTag);
    g_bindPath = UNICODE_STRING{};
}

void BoundUnload(PDRIVER_OBJECT driver)
{
    PASSIVE_CODE();
    if (g_driverUnload != nullptr) g_driverUnload(driver);
    g_driverUnload = nullptr;
    Unbind();
}

}  // namespace
}  // namespace nodral::wdm

using namespace nodral::wdm;

extern "C" NTSTATUS Nodral25WdmDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    PASSIVE_CODE();
    const USHORT bytes = static_cast<USHORT>(registryPath->Length + sizeof(WCHAR));
    g_bindPath.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kBindTag));
    if (g_bindPath.Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(g_bindPath.Buffer, bytes);
    RtlCopyMemory(g_bindPath.Buffer, registryPath->Buffer, registryPath->Length);
    g_bindPath.Length = registryPath->Length;
    g_bindPath.MaximumLength = bytes;

    g_bindInfo.Size = sizeof(WDF_BIND_INFO);
    g_bindInfo.Component = g_component;
    g_bindInfo.Version.Major = kKmdfMajor;
    g_bindInfo.Version.Minor = kKmdfMinor;
    g_bindInfo.Version.Build = 0;
    g_bindInfo.FuncCount = kKmdfFunctionCount;
    g_bindInfo.FuncTable = reinterpret_cast<WDFFUNC*>(&g_functions);
    g_bindInfo.Module = nullptr;
    NTSTATUS status =
        WdfVersionBind(driver, &g_bindPath, &g_bindInfo, reinterpret_cast<PWDF_COMPONENT_GLOBALS*>(&g_globals));
    if (!NT_SUCCESS(status) || g_functions == nullptr || g_globals == nullptr) {
        ExFreePoolWithTag(g_bindPath.Buffer, kBindTag);
        g_bindPath = UNICODE_STRING{};
        g_functions = nullptr;
        g_globals = nullptr;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = DriverMain(driver, registryPath);
    if (!NT_SUCCESS(status)) {
        Unbind();
        return status;
    }
    g_driverUnload = driver->DriverUnload;
    driver->DriverUnload = BoundUnload;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver)
{
    return Framework<PfnDriverCreate>(kWdfDriverCreateIndex)(g_globals, DriverObject, RegistryPath, DriverAttributes,
                                                             DriverConfig, Driver);
}

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                 PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* Device)
{
    return Framework<PfnDeviceMiniportCreate>(kWdfDeviceMiniportCreateIndex)(g_globals, Driver, Attributes,
                                                                             DeviceObject, AttachedDeviceObject, Pdo,
                                                                             Device);
}

VOID WdfDriverMiniportUnload(WDFDRIVER Driver)
{
    Framework<PfnDriverMiniportUnload>(kWdfDriverMiniportUnloadIndex)(g_globals, Driver);
}

VOID WdfObjectDelete(WDFOBJECT Object)
{
    Framework<PfnObjectDelete>(kWdfObjectDeleteIndex)(g_globals, Object);
}
