// A module for the loader tests: counts its DllMain calls per reason.
#include "platform/user.h"

extern "C" {
int g_moduleCalls[4];
HINSTANCE g_moduleInstance;
BOOL g_refuseAttach;
HANDLE g_threadToJoinAtDetach;  // a DllMain fault: joins a thread under the loader lock

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason < 4) ++g_moduleCalls[reason];
    if (reason == DLL_PROCESS_ATTACH) {
        g_moduleInstance = instance;
        DisableThreadLibraryCalls(instance);
        return g_refuseAttach ? FALSE : TRUE;
    }
    if (reason == DLL_PROCESS_DETACH && g_threadToJoinAtDetach != nullptr) {
        WaitForSingleObject(g_threadToJoinAtDetach, INFINITE);
    }
    return TRUE;
}

int ModuleAnswer()
{
    return 42;
}
}
