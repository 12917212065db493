// The enumerator both IEnumPins and IEnumMediaTypes are made of: an owner held for the
// enumerator's life, a position, and the owner's list version. Private to the base classes.
//
// Source names the list (static members):
//   Owner            the filter or pin that hands the items out (AddRef/Release)
//   Item             what Next hands out (IPin *, AM_MEDIA_TYPE *)
//   Iid()            the enumerator's interface
//   Version(pOwner)  changes whenever the list changes; Next and Skip answer
//                    VFW_E_ENUM_OUT_OF_SYNC on a change until Reset (a constant for a fixed list)
//   Has(pOwner, n)   whether item n is there
//   Fetch(pOwner, n, pItem)  item n with a reference for the caller (or in task memory): false
//                    when it is not there or cannot be made
//
// Threads: one enumerator is used by one thread at a time (as COM allows); the reference count
// is atomic.
#pragma once

#include "dshow_base.h"

#include <new>

template <class Source, class IEnum>
class CEnumList final : public IEnum {
public:
    using Owner = typename Source::Owner;
    using Item = typename Source::Item;

    CEnumList(Owner *pOwner, ULONG ulPos, LONG lVersion) : m_pOwner(pOwner), m_ulPos(ulPos), m_lVersion(lVersion)
    {
        m_pOwner->AddRef();
    }

    // A new enumerator at ulPos of the list as it was at lVersion, with a reference for the
    // caller: S_OK, E_POINTER or E_OUTOFMEMORY (*ppEnum NULL).
    static HRESULT Create(Owner *pOwner, ULONG ulPos, LONG lVersion, IEnum **ppEnum)
    {
        if (ppEnum == nullptr) {
            return E_POINTER;
        }
        auto *p = new (std::nothrow) CEnumList(pOwner, ulPos, lVersion);
        if (p == nullptr) {
            *ppEnum = nullptr;
            return E_OUTOFMEMORY;
        }
        p->AddRef();
        *ppEnum = p;
        return S_OK;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == Source::Iid()) {
            return GetInterface(this, ppv);
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG l = --m_cRef;
        if (l == 0) {
            delete this;
        }
        return static_cast<ULONG>(l);
    }
    STDMETHODIMP Next(ULONG cItems, Item *ppItems, ULONG *pcFetched) override
    {
        if (ppItems == nullptr || (cItems > 1 && pcFetched == nullptr)) {
            return E_POINTER;
        }
        if (m_lVersion != Source::Version(m_pOwner)) {
            return VFW_E_ENUM_OUT_OF_SYNC;
        }
        ULONG n = 0;
        while (n < cItems && Source::Fetch(m_pOwner, m_ulPos, &ppItems[n])) {
            n++;
            m_ulPos++;
        }
        if (pcFetched != nullptr) {
            *pcFetched = n;
        }
        return n == cItems ? S_OK : S_FALSE;
    }
    // S_FALSE, at the list's end, when fewer than cItems were left.
    STDMETHODIMP Skip(ULONG cItems) override
    {
        if (m_lVersion != Source::Version(m_pOwner)) {
            return VFW_E_ENUM_OUT_OF_SYNC;
        }
        for (ULONG i = 0; i < cItems; i++) {
            if (!Source::Has(m_pOwner, m_ulPos)) {
                return S_FALSE;
            }
            m_ulPos++;
        }
        return S_OK;
    }
    STDMETHODIMP Reset() override
    {
        m_lVersion = Source::Version(m_pOwner);
        m_ulPos = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnum **ppEnum) override { return Create(m_pOwner, m_ulPos, m_lVersion, ppEnum); }

private:
    ~CEnumList() { m_pOwner->Release(); }
    std::atomic<LONG> m_cRef{0};
    Owner *m_pOwner;
    ULONG m_ulPos;
    LONG m_lVersion;
};
