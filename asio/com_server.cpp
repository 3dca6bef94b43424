// The server's exports, the class factory and CUnknown.
#include "asio/com_server.h"

#include <new>

#include "asio/asio_direct_sound.h"
#include "shared/guids.h"

namespace nodral {

// Raised in each CUnknown constructor and lowered in its destructor, so an object that
// CreateInstance deletes after a failed create still leaves the count balanced.
std::atomic<int32_t> g_liveObjects{0};
std::atomic<int32_t> g_serverLocks{0};
std::atomic<int32_t> g_liveFactories{0};
HINSTANCE g_moduleInstance = nullptr;

// DllGetClassObject matches a requested class id against these entries; this entry's null
// initialise makes the DllMain loops skip it.
const ClassTemplate g_templates[] = {
    {L"Asio 2.0", &kAsioClassId, &AsioDirectSound::Create, nullptr},
};
// Element count of the table, 1 with the single entry above.
const int g_templateCount = sizeof(g_templates) / sizeof(g_templates[0]);

// ---- CUnknown -------------------------------------------------------------------

CUnknown::CUnknown(const char*, IUnknown* outer, HRESULT*)
    : outer_(outer != nullptr ? outer : &nonDelegating_)
{
    g_liveObjects.fetch_add(1);
}

CUnknown::~CUnknown()
{
    g_liveObjects.fetch_sub(1);
}

// The pointer returned for IUnknown is the non-delegating one, not Outer(), so an aggregator gets
// the inner object's own identity.
HRESULT CUnknown::NonDelegatingQueryInterface(REFIID id, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(id, IID_IUnknown)) {
        *out = NonDelegatingUnknown();
        NonDelegatingAddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef()
{
    // fetch_add returns the old value, so adding 1 gives the new count; the reported value is
    // never below 1.
    const int32_t count = references_.fetch_add(1) + 1;
    return static_cast<ULONG>(count > 1 ? count : 1);
}

bool CUnknown::TryAddRef()
{
    int32_t count = references_.load();
    // compare_exchange_weak reloads count when it fails, including spuriously, so the loop retries
    // until it increments or sees 0. From 2 it yields 3 and true; from 0 it returns false and
    // never revives an object being destroyed.
    while (count > 0) {
        if (references_.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
}

ULONG CUnknown::NonDelegatingRelease()
{
    const int32_t count = references_.fetch_sub(1) - 1;
    if (count == 0) {
        // Called before delete so the object leaves its tables while its count is already 0, where
        // TryAddRef refuses it.
        OnLastRelease();
        // Back to 1, so that nothing the destructor does can release it twice.
        references_.store(1);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count > 1 ? count : 1);
}

// ---- CClassFactory ----------------------------------------------------------------

HRESULT CClassFactory::QueryInterface(REFIID id, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IClassFactory)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef()
{
    return static_cast<ULONG>(++references_);
}

ULONG CClassFactory::Release()
{
    // Not atomic, matching the single-thread use the header states; the factory deletes itself
    // when the count reaches 0.
    const int32_t count = --references_;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID id, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // An aggregated object hands out its non-delegating unknown, and only that.
    if (outer != nullptr && !IsEqualGUID(id, IID_IUnknown)) return E_NOINTERFACE;
    // Starts at S_OK, so create must write a failure code to report one.
    HRESULT result = 0;
    CUnknown* object = entry_->create(outer, &result);
    if (object == nullptr) return E_OUTOFMEMORY;
    if (FAILED(result)) {
        // Deleted directly because no reference has been taken yet.
        delete object;
        return result;
    }
    // The temporary reference keeps the object alive through the query: on success the count goes
    // 1, 2, then back to 1, the caller's; on failure the Release drops it to 0 and deletes the
    // object.
    object->NonDelegatingAddRef();
    result = object->NonDelegatingQueryInterface(id, out);
    object->NonDelegatingRelease();
    return result;
}

HRESULT CClassFactory::LockServer(BOOL lock)
{
    if (lock) {
        g_serverLocks.fetch_add(1);
    } else {
        g_serverLocks.fetch_sub(1);
    }
    return S_OK;
}

}  // namespace nodral

// ---- exports ----------------------------------------------------------------------

using nodral::g_templateCount;
using nodral::g_templates;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        // The library receives no per-thread attach or detach notifications.
        DisableThreadLibraryCalls(instance);
        nodral::g_moduleInstance = instance;
        nodral::asio_device::SetClientToken(reinterpret_cast<uint64_t>(instance));
        for (int i = 0; i < g_templateCount; ++i) {
            if (g_templates[i].initialise != nullptr) g_templates[i].initialise(true);
        }
    } else if (reason == DLL_PROCESS_DETACH) {
        // Threads normally end with the last driver object; this covers a
        // host that frees the library with an object still alive.
        nodral::EndDriverThreadsAtUnload(reserved != nullptr);
        // Each template's per-process hook is told the process is detaching.
        for (int i = 0; i < g_templateCount; ++i) {
            if (g_templates[i].initialise != nullptr) g_templates[i].initialise(false);
        }
    }
    return TRUE;
}

extern "C" HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID classId, REFIID id, void** out)
{
    // The interface is checked before the out pointer, so an unsupported id returns E_NOINTERFACE
    // even with a null out.
    if (!IsEqualGUID(id, IID_IUnknown) && !IsEqualGUID(id, IID_IClassFactory)) return E_NOINTERFACE;
    if (out == nullptr) return E_POINTER;
    for (int i = 0; i < g_templateCount; ++i) {
        if (!IsEqualGUID(classId, *g_templates[i].classId)) continue;
        // A fresh factory per call, starting at count 0; the AddRef below gives the caller its one
        // reference.
        auto* factory = new (std::nothrow) nodral::CClassFactory(&g_templates[i]);
        if (factory == nullptr) {
            *out = nullptr;
            return E_OUTOFMEMORY;
        }
        *out = static_cast<IClassFactory*>(factory);
        factory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// S_FALSE while any lock, object, factory or library thread remains.
extern "C" HRESULT STDMETHODCALLTYPE DllCanUnloadNow()
{
    // A cached factory and a thread still in the library's code keep it too.
    return nodral::g_serverLocks.load() > 0 || nodral::g_liveObjects.load() != 0 ||
                   nodral::g_liveFactories.load() != 0 || nodral::g_liveThreads.load() != 0
               ? S_FALSE
               : S_OK;
}
