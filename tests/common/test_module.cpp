// A module for the loader tests: counts its DllMain calls per reason.
#include "platform/user.h"

extern "C" {
int g_moduleCalls[4];
HINSTANCE g_moduleInstance;
BOOL g_refuseAttach;

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason < 4) ++g_moduleCalls[reason];
    if (reason == DLL_PROCESS_ATTACH) {
        g_moduleInstance = instance;
        DisableThreadLibraryCalls(instance);
        return g_refuseAttach ? FALSE : TRUE;
    }
    return TRUE;
}

int ModuleAnswer()
{
    return 42;
}
}
