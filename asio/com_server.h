// The COM in-process server: the reference-counting base of the library's
// objects, the class factory and the class template table behind the three
// exports (DllMain, DllGetClassObject, DllCanUnloadNow in com_server.cpp).
#pragma once

#include <atomic>

#include "platform/user.h"

namespace nodral {

// The live-object count (CUnknown) and the server lock count (LockServer):
// DllCanUnloadNow answers S_OK only when both are 0.
extern std::atomic<int32_t> g_liveObjects;
extern std::atomic<int32_t> g_serverLocks;
// Class factories alive: a host may cache one and create objects later.
extern std::atomic<int32_t> g_liveFactories;
// The module instance handle stored at process attach.
extern HINSTANCE g_moduleInstance;

// Base of every COM object of the library. It carries the reference count and
// the outer unknown; `NonDelegatingUnknown()` is the IUnknown an aggregating
// object holds (its QueryInterface, AddRef and Release are the non-delegating
// ones), and the interfaces the object implements forward to Outer().
class CUnknown {
  public:
    CUnknown(const char* name, IUnknown* outer, HRESULT* result);
    virtual HRESULT NonDelegatingQueryInterface(REFIID id, void** out);
    virtual ULONG NonDelegatingAddRef();
    virtual ULONG NonDelegatingRelease();
    virtual ~CUnknown();

    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    IUnknown* NonDelegatingUnknown() { return &nonDelegating_; }
    // A reference for a thread of the library that found the object in a
    // table: false once the count has reached 0 (the object is going).
    bool TryAddRef();

  protected:
    // The count has reached 0, before destruction: the object leaves any
    // table where TryAddRef could find it.
    virtual void OnLastRelease() {}

  public:
    // The aggregating object, or this object's own non-delegating unknown.
    IUnknown* Outer() const { return outer_; }

  private:
    struct NonDelegating final : IUnknown {
        explicit NonDelegating(CUnknown& owner) : owner(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override
        {
            return owner.NonDelegatingQueryInterface(id, out);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return owner.NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return owner.NonDelegatingRelease(); }
        CUnknown& owner;
    };

    NonDelegating nonDelegating_{*this};
    IUnknown* outer_;
    std::atomic<int32_t> references_{0};
};

// One creatable class.
struct ClassTemplate {
    const wchar_t* name;
    const CLSID* classId;
    CUnknown* (*create)(IUnknown* outer, HRESULT* result);
    void (*initialise)(bool attach);  // per process, or null
};
extern const ClassTemplate g_templates[];
extern const int g_templateCount;

class CClassFactory final : public IClassFactory {
  public:
    explicit CClassFactory(const ClassTemplate* entry) : entry_(entry) { g_liveFactories.fetch_add(1); }
    ~CClassFactory() { g_liveFactories.fetch_sub(1); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID id, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

  private:
    // Hosts use a factory from one thread; its count is not atomic.
    int32_t references_ = 0;
    const ClassTemplate* entry_;
};

}  // namespace nodral
