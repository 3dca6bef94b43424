// The image's entry point (Windows build only: the model links several
// drivers into one program and calls each entry by its own name).
// The GUIDs of the platform headers this image uses are instantiated here.
#include <initguid.h>

#include "wdm/driver.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return Nodral25WdmDriverEntry(driver, registryPath);
}
