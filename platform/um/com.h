// Model of the COM basics an in-process server needs: HRESULT values, the
// IUnknown and IClassFactory interfaces and their identifiers, written from
// the documented behaviour. Included through platform/user.h.
#pragma once

#include <stdint.h>

#include "platform/model/guiddef.h"

#define STDMETHODCALLTYPE
// STDAPI gives a function C linkage and an HRESULT result, so its name is not mangled and it can
// be looked up by that plain name.
#define STDAPI extern "C" HRESULT STDMETHODCALLTYPE

using HRESULT = int32_t;

// S_FALSE is 1 and still counts as success, because SUCCEEDED and FAILED test only the sign; each
// E_ and CLASS_E_ value has its top bit set.
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111u)
// Example: E_FAIL (0x80004005) cast to int32_t is negative, so FAILED is true, while S_FALSE (1)
// passes SUCCEEDED.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// Pure virtuals keep the declared order: QueryInterface, AddRef, Release come first, and
// IClassFactory's two methods follow them.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual uint32_t STDMETHODCALLTYPE AddRef() = 0;
    virtual uint32_t STDMETHODCALLTYPE Release() = 0;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(int fLock) = 0;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
