// Modules: shared libraries loaded per modelled process, with DllMain called
// on the first load and the last free in that process. The library itself is
// mapped once for the OS process (its globals are shared by the modelled
// processes of an in-process link); the module handle is its load address.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include "platform/um/runtime.h"

using um::CurrentProcess;

namespace um {
namespace {

// One library as loaded by one process.
struct Module {
    void* library = nullptr;  // dlopen's handle; null for a built-in module
    std::string name;
    int loads = 0;            // LoadLibrary calls not yet freed
};

// Per process, a map from module handle (the load address) to its record, all guarded by mutex.
// Each process's first load keeps its own dlopen handle, so the OS keeps the library mapped while
// any process still holds one.
struct Modules {
    std::mutex mutex;
    std::map<Process*, std::map<HMODULE, Module>> loaded;
};

Modules& M()
{
    // Never deleted, so calls made during static destruction still find the registry.
    static Modules* modules = new Modules;
    return *modules;
}

// avrt: the scheduler's answers, recorded only (user threads share the host's scheduler).
HANDLE AvSetMmThreadCharacteristicsA(LPCSTR taskName, LPDWORD taskIndex)
{
    if (taskName == nullptr || taskIndex == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Nothing is registered. A zero index is replaced by 1, and the handle is a fixed constant
    // plus the index, so AvRevertMmThreadCharacteristics sees it as non-null.
    if (*taskIndex == 0) *taskIndex = 1;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7A000000 + *taskIndex));
}

BOOL AvRevertMmThreadCharacteristics(HANDLE handle)
{
    // No handle is recorded, so any non-null handle is accepted.
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// A pseudo handle for the built-in avrt. Its record has no library, which GetProcAddress and
// CallDllMain use to tell it apart.
const HMODULE kAvrt = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x7FF800000000));

// The match ignores case, with or without ".dll": "AVRT.DLL" and "avrt" match, but a path such as
// "C:\avrt.dll" does not.
bool IsAvrt(const char* name)
{
    std::string lower;
    for (; *name; ++name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*name)));
    return lower == "avrt.dll" || lower == "avrt";
}

// The module handle is the library's load address (l_addr) from its link map, or null if dlinfo
// fails.
HMODULE BaseOf(void* library)
{
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
    return reinterpret_cast<HMODULE>(map->l_addr);
}

// Counts the DllMain calls made through CallDllMain on this thread, so nested calls still report
// being under the lock.
thread_local int t_loaderLockDepth = 0;

// Built-in modules (null library) and libraries without an exported DllMain get no call.
void CallDllMain(void* library, HMODULE module, DWORD reason, void* reserved)
{
    if (library == nullptr) return;
    auto entry = reinterpret_cast<PDLLMAIN>(dlsym(library, "DllMain"));
    if (entry == nullptr) return;
    ++t_loaderLockDepth;
    entry(module, reason, reserved);
    --t_loaderLockDepth;
}

}  // namespace

bool UnderLoaderLock()
{
    return t_loaderLockDepth > 0;
}

// The process's records are taken out under the lock, and DllMain runs only after the lock is
// released. So a DllMain that calls LoadLibrary or FreeLibrary cannot deadlock, and it finds none
// of these modules still loaded.
void DetachModulesOf(Process& process)
{
    std::map<HMODULE, Module> modules;
    {
        std::lock_guard lock(M().mutex);
        auto it = M().loaded.find(&process);
        if (it == M().loaded.end()) return;
        modules.swap(it->second);
        M().loaded.erase(it);
    }
    // The detach calls run as a thread of the ending process, so CurrentProcess inside DllMain is
    // that process.
    ProcessScope scope(process);
    // The process ends with them loaded: lpReserved is non-null.
    static int ending;
    // Running threads are counted, less the caller's own thread when StartedIn says it started in
    // this process. If any others remain, the libraries stay mapped because their code may still
    // run.
    const bool threadsLeft = process.threadsRunning->load() > (StartedIn(process) ? 1 : 0);
    // Modules are detached in ascending handle order. The built-in avrt gets neither a call nor a
    // dlclose.
    for (auto& [module, record] : modules) {
        CallDllMain(record.library, module, DLL_PROCESS_DETACH, &ending);
        if (record.library != nullptr && !threadsLeft) dlclose(record.library);
    }
}

}  // namespace um

HMODULE LoadLibraryA(LPCSTR lpLibFileName)
{
    if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& process = CurrentProcess();
    // Built-in avrt is only counted: no library is opened and no DllMain runs.
    if (um::IsAvrt(lpLibFileName)) {
        std::lock_guard lock(um::M().mutex);
        auto& record = um::M().loaded[&process][um::kAvrt];
        record.name = "avrt.dll";
        ++record.loads;
        return um::kAvrt;
    }
    // RTLD_NOW resolves every symbol up front, so an unresolved one fails here as
    // ERROR_MOD_NOT_FOUND instead of at a later call.
    void* library = dlopen(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Keying by load address means the same library reached under two names shares one record.
    HMODULE module = um::BaseOf(library);
    if (module == nullptr) {
        dlclose(library);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    bool first;
    {
        std::lock_guard lock(um::M().mutex);
        auto& record = um::M().loaded[&process][module];
        // The count is raised under the lock before DllMain runs, so a concurrent load in the same
        // process sees a nonzero count and does not attach again.
        first = record.loads == 0;
        ++record.loads;
        if (first) {
            record.library = library;
            record.name = lpLibFileName;
        }
    }
    // Every dlopen raises the OS count; a repeat load gives its extra count back at once.
    if (!first) {
        dlclose(library);  // the process's first load holds the mapping
        return module;
    }
    auto entry = reinterpret_cast<PDLLMAIN>(dlsym(library, "DllMain"));
    // The attach runs outside the lock, and with a null reserved argument, as for a dynamic load.
    if (entry != nullptr && !entry(module, DLL_PROCESS_ATTACH, nullptr)) {
        // A refused attach unloads the module again; its DllMain sees the detach.
        entry(module, DLL_PROCESS_DETACH, nullptr);
        {
            std::lock_guard lock(um::M().mutex);
            // The whole record goes, whatever count other loads have added meanwhile.
            um::M().loaded[&process].erase(module);
        }
        dlclose(library);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return module;
}

BOOL FreeLibrary(HMODULE hLibModule)
{
    auto& process = CurrentProcess();
    um::Module record;
    {
        std::lock_guard lock(um::M().mutex);
        auto& modules = um::M().loaded[&process];
        auto it = modules.find(hLibModule);
        if (it == modules.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Not the last reference: only the count drops, and DllMain and dlclose wait for the final
        // free.
        if (--it->second.loads > 0) return TRUE;
        record = it->second;
        modules.erase(it);
    }
    // The detach and dlclose run outside the lock, on a copy of the record already erased.
    um::CallDllMain(record.library, hLibModule, DLL_PROCESS_DETACH, nullptr);
    if (record.library != nullptr) dlclose(record.library);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    auto& process = CurrentProcess();
    void* library = nullptr;
    {
        std::lock_guard lock(um::M().mutex);
        auto& modules = um::M().loaded[&process];
        auto it = modules.find(hModule);
        // An unknown handle is checked first, so a null name with an unknown handle reports
        // ERROR_INVALID_HANDLE.
        if (it == modules.end() || lpProcName == nullptr) {
            SetLastError(it == modules.end() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        library = it->second.library;
    }
    // A null library means the built-in avrt, whose two functions are answered from this file.
    if (library == nullptr) {
        if (std::strcmp(lpProcName, "AvSetMmThreadCharacteristicsA") == 0) {
            return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&um::AvSetMmThreadCharacteristicsA));
        }
        if (std::strcmp(lpProcName, "AvRevertMmThreadCharacteristics") == 0) {
            return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&um::AvRevertMmThreadCharacteristics));
        }
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = dlsym(library, lpProcName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule)
{
    if (phModule == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phModule = nullptr;
    // By name, only a null name (the program) is answered.
    if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
        if (lpModuleName == nullptr) {
            *phModule = GetModuleHandleA(nullptr);
            return TRUE;
        }
        SetLastError(ERROR_MOD_NOT_FOUND);  // by name: not modelled
        return FALSE;
    }
    Dl_info info;
    link_map* map = nullptr;
    // By address, dladdr1 finds the link map of the object containing lpModuleName, and its l_addr
    // is the handle.
    if (lpModuleName == nullptr ||
        dladdr1(lpModuleName, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    auto module = reinterpret_cast<HMODULE>(map->l_addr);
    std::lock_guard lock(um::M().mutex);
    auto& modules = um::M().loaded[&CurrentProcess()];
    auto it = modules.find(module);
    if (it == modules.end()) {
        // Not loaded by this process: the program itself, or a library it links.
        *phModule = module != nullptr ? module : GetModuleHandleA(nullptr);
        return TRUE;
    }
    // Unless UNCHANGED_REFCOUNT or PIN is given, the lookup counts as a load that a FreeLibrary
    // must match.
    if (!(dwFlags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN))) {
        ++it->second.loads;
    }
    *phModule = module;
    return TRUE;
}

BOOL DisableThreadLibraryCalls(HMODULE hLibModule)
{
    // Thread attach and detach calls are not made by the model at all.
    return hLibModule != nullptr ? TRUE : FALSE;
}
