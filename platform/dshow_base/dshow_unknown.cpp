// The non-delegating unknown with aggregation, the module's object count, and the media-type
// helpers.
#include "dshow_base.h"

#include <cstring>

namespace {

// Provides the reference counting beneath the COM objects and the copying and freeing of media
// types. CUnknown counts references for itself and sends interface calls to m_pUnknown, which is
// the outer object when aggregated and otherwise the object itself. Each instance also raises a
// module-wide count for as long as it exists. CMediaType wraps AM_MEDIA_TYPE so that its format
// block and pUnk reference are copied and freed with the object, by way of the plain functions
// above it.
std::atomic<LONG> g_lObjects{0};

}   // namespace

LONG DShowObjectCount()
{
    return g_lObjects.load();
}

CUnknown::CUnknown(LPCWSTR, LPUNKNOWN pUnk)
    // Not aggregated: the object is its own outer unknown. INonDelegatingUnknown has the
    // vtable layout of IUnknown (QueryInterface, AddRef, Release), as COM aggregation relies on.
    : m_pUnknown(pUnk != nullptr ? pUnk : reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown *>(this)))
{
    g_lObjects++;
}

CUnknown::~CUnknown()
{
    g_lObjects--;
}

// The end of the lookup chain: a derived class such as CBasePin tests its own interfaces first and
// passes the rest here. IID_IUnknown gives the object's own unknown even when aggregated, so the
// outer object can control its lifetime.
HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown) {
        return GetInterface(reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown *>(this)), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef()
{
    return static_cast<ULONG>(++m_cRef);
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    const LONG l = --m_cRef;
    if (l == 0) {
        // A reference taken during destruction (an interface handed out and released again)
        // must not delete the object twice.
        m_cRef = 1;
        delete this;
        return 0;
    }
    return static_cast<ULONG>(l);
}

HRESULT GetInterface(LPUNKNOWN pUnk, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = pUnk;
    // Called on the very pointer handed out, so the reference is counted wherever that interface's
    // Release will drop it.
    pUnk->AddRef();
    return S_OK;
}

// ---- media types ----

void FreeMediaType(AM_MEDIA_TYPE &mt)
{
    // A non-zero cbFormat is what marks pbFormat as an owned block.
    if (mt.cbFormat != 0) {
        CoTaskMemFree(mt.pbFormat);
        mt.cbFormat = 0;
        mt.pbFormat = nullptr;
    }
    if (mt.pUnk != nullptr) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE *pmt)
{
    if (pmt != nullptr) {
        FreeMediaType(*pmt);
        CoTaskMemFree(pmt);
    }
}

// Overwrites pDest without freeing it, so it must not own anything on entry. The format block is
// duplicated, while pUnk is shared with one more reference.
HRESULT CopyMediaType(AM_MEDIA_TYPE *pDest, const AM_MEDIA_TYPE *pSrc)
{
    *pDest = *pSrc;
    if (pSrc->cbFormat != 0 && pSrc->pbFormat != nullptr) {
        pDest->pbFormat = static_cast<BYTE *>(CoTaskMemAlloc(pSrc->cbFormat));
        if (pDest->pbFormat == nullptr) {
            // The structure copy has already brought over pUnk without a reference. Clearing it
            // keeps a later FreeMediaType from releasing one that was never taken.
            pDest->cbFormat = 0;
            pDest->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        memcpy(pDest->pbFormat, pSrc->pbFormat, pSrc->cbFormat);
    } else {
        pDest->cbFormat = 0;
        pDest->pbFormat = nullptr;
    }
    if (pDest->pUnk != nullptr) {
        pDest->pUnk->AddRef();
    }
    return S_OK;
}

AM_MEDIA_TYPE *CreateMediaType(const AM_MEDIA_TYPE *pSrc)
{
    auto *p = static_cast<AM_MEDIA_TYPE *>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (p == nullptr) {
        return nullptr;
    }
    if (FAILED(CopyMediaType(p, pSrc))) {
        // A failed copy owns nothing, so freeing the structure itself is enough.
        CoTaskMemFree(p);
        return nullptr;
    }
    return p;
}

CMediaType::CMediaType()
{
    InitMediaType();
}

CMediaType::CMediaType(const CMediaType &rt) : CMediaType(static_cast<const AM_MEDIA_TYPE &>(rt)) {}

CMediaType::CMediaType(const AM_MEDIA_TYPE &rt)
{
    InitMediaType();
    // A constructor cannot report lack of memory, so the result is then an empty type.
    if (FAILED(CopyMediaType(this, &rt))) {
        InitMediaType();
    }
}

CMediaType::~CMediaType()
{
    FreeMediaType(*this);
}

CMediaType &CMediaType::operator=(const CMediaType &rt)
{
    // The cast selects the other overload; without it this operator would call itself without end.
    return *this = static_cast<const AM_MEDIA_TYPE &>(rt);
}

CMediaType &CMediaType::operator=(const AM_MEDIA_TYPE &rt)
{
    // Assigning a type to itself would otherwise free the format block before copying it.
    if (&rt != this) {
        FreeMediaType(*this);
        if (FAILED(CopyMediaType(this, &rt))) {
            InitMediaType();
        }
    }
    return *this;
}

bool CMediaType::operator==(const CMediaType &rt) const
{
    // Sample size, the flags and pUnk are not compared.
    return majortype == rt.majortype && subtype == rt.subtype && formattype == rt.formattype &&
           cbFormat == rt.cbFormat && (cbFormat == 0 || memcmp(pbFormat, rt.pbFormat, cbFormat) == 0);
}

void CMediaType::SetSampleSize(ULONG ul)
{
    if (ul == 0) {
        // Zero means samples of varying size, and lSampleSize keeps its old value.
        bFixedSizeSamples = FALSE;
    } else {
        lSampleSize = ul;
        bFixedSizeSamples = TRUE;
    }
}

BYTE *CMediaType::AllocFormatBuffer(ULONG cb)
{
    if (cbFormat == cb && pbFormat != nullptr) {
        memset(pbFormat, 0, cb);
        return pbFormat;
    }
    // Allocated before the old block is freed, so a failure leaves the type as it was.
    auto *p = static_cast<BYTE *>(CoTaskMemAlloc(cb));
    if (p == nullptr) {
        return nullptr;
    }
    memset(p, 0, cb);
    if (cbFormat != 0) {
        CoTaskMemFree(pbFormat);
    }
    pbFormat = p;
    cbFormat = cb;
    return p;
}

// GUID_NULL in the pattern matches anything: one that sets only the major type accepts each of its
// subtypes. Once the format type is set, the whole format block must be equal as well.
bool CMediaType::MatchesPartial(const CMediaType *pPartial) const
{
    if (pPartial->majortype != GUID_NULL && majortype != pPartial->majortype) {
        return false;
    }
    if (pPartial->subtype != GUID_NULL && subtype != pPartial->subtype) {
        return false;
    }
    if (pPartial->formattype != GUID_NULL) {
        if (formattype != pPartial->formattype || cbFormat != pPartial->cbFormat ||
            (cbFormat != 0 && memcmp(pbFormat, pPartial->pbFormat, cbFormat) != 0)) {
            return false;
        }
    }
    return true;
}

bool CMediaType::IsPartiallySpecified() const
{
    return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

void CMediaType::InitMediaType()
{
    // Frees nothing, so an owned format block or pUnk must be released beforehand.
    memset(static_cast<AM_MEDIA_TYPE *>(this), 0, sizeof(AM_MEDIA_TYPE));
    lSampleSize = 1;
    bFixedSizeSamples = TRUE;
}
