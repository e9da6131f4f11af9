/*
 * Creates, copies, locks, indexes and destroys automation arrays whose descriptor and data are
 * separate blocks. Creation validates the bounds, then picks one of three sources for the data:
 * shared memory, a mapping of its own, or calloc. Destruction has to find out which source it was,
 * by asking the first two about the address before consulting the feature flags. Those flags also
 * decide how an element is cleared, copied, read and written: as a BSTR, an interface pointer, a
 * VARIANT or plain bytes. Element access goes through SafeArrayPtrOfIndex, while the lock count in
 * the descriptor holds off destruction.
 */
#include "ole/safearray.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "ole/local/local_client.h"
#include "ole/local/shared_memory.h"
#include "ole/variant.h"
#include "rtl/memory.h"
#include "rtl/touched_memory.h"

namespace ole {

namespace {

// The largest data block an array may have. Far below what size_t holds, so
// that no offset computed from valid indices can wrap.
constexpr std::uint64_t kMaxDataBytes = std::uint64_t{1} << 40;
// SafeArrayLock refuses to go beyond this count, so the counter cannot wrap to zero and make a
// locked array look free to destroy.
constexpr ULONG kMaxLocks = 0xFFFF;
// The descriptor keeps its dimension count in a USHORT; this limit makes the narrowing cast at
// creation lossless.
constexpr UINT kMaxDims = 0xFFFF;

// The byte stride of an element and the FADF_ flag that says what it owns. Features of 0 mean
// plain bytes, copied with memcpy and never cleared one by one.
struct ElementKind {
  ULONG size;
  USHORT features;
};

// Returns false and leaves kind unwritten for a type outside the switch, so the caller must test
// the result before using it.
bool KindOf(VARTYPE vt, ElementKind* kind) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      *kind = {1, 0};
      return true;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      *kind = {2, 0};
      return true;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_ERROR:
    case VT_INT:
    case VT_UINT:
      *kind = {4, 0};
      return true;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      *kind = {8, 0};
      return true;
    case VT_BSTR:
      *kind = {sizeof(BSTR), FADF_BSTR};
      return true;
    case VT_DISPATCH:
      *kind = {sizeof(IDispatch*), FADF_DISPATCH};
      return true;
    case VT_UNKNOWN:
      *kind = {sizeof(IUnknown*), FADF_UNKNOWN};
      return true;
    case VT_VARIANT:
      *kind = {sizeof(VARIANT), FADF_VARIANT};
      return true;
    default:
      return false;
  }
}

// Descriptor bound of dimension nDim (1 = first = fastest).
const SAFEARRAYBOUND& BoundOf(const SAFEARRAY* psa, UINT nDim) { return psa->rgsabound[psa->cDims - nDim]; }

// One empty dimension makes the product 0. There is no overflow check here: for arrays made by
// SafeArrayCreateChecked the limits applied there already bound the product.
std::uint64_t ElementCount(const SAFEARRAY* psa) {
  std::uint64_t count = 1;
  for (UINT d = 0; d < psa->cDims; ++d) count *= psa->rgsabound[d].cElements;
  return count;
}

// Counts from the offset of rgsabound, so the result does not depend on how many bounds the struct
// itself declares.
std::size_t DescriptorBytes(UINT cDims) {
  return offsetof(SAFEARRAY, rgsabound) + static_cast<std::size_t>(cDims) * sizeof(SAFEARRAYBOUND);
}

// With any of these flags set, pvData is not a plain malloc block of the array's own, and
// SafeArrayDestroy must not pass it to free.
constexpr USHORT kCallerOwnedData = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;

// Releases what the elements own and nulls each text and object slot, but leaves the data block
// itself in place. It must run before that block is freed.
void ClearElements(SAFEARRAY* psa) {
  // Plain values (numbers, dates, booleans) own nothing: no element to visit.
  if (!psa->pvData || !(psa->fFeatures & (FADF_BSTR | FADF_DISPATCH | FADF_UNKNOWN | FADF_VARIANT))) return;
  const std::uint64_t count = ElementCount(psa);
  auto* bytes = static_cast<unsigned char*>(psa->pvData);
  for (std::uint64_t i = 0; i < count; ++i) {
    void* element = bytes + i * psa->cbElements;
    if (psa->fFeatures & FADF_BSTR) {
      BSTR* text = static_cast<BSTR*>(element);
      SysFreeString(*text);
      *text = nullptr;
    } else if (psa->fFeatures & (FADF_DISPATCH | FADF_UNKNOWN)) {
      // IDispatch derives from IUnknown, so both kinds are released through the base pointer.
      IUnknown** object = static_cast<IUnknown**>(element);
      if (*object) (*object)->Release();
      *object = nullptr;
    } else if (psa->fFeatures & FADF_VARIANT) {
      VariantClear(static_cast<VARIANT*>(element));
    }
  }
}

// Large arrays of plain elements made while written memory is handed on
// (rtl::KeepingTouched) each live in a mapping of their own, marked
// FADF_STATIC as not a server's to free: once destroyed, the pages they
// were filled on go to whatever is written next rather than back to the
// system.
std::mutex mappedMutex;
// Changed only under mappedMutex, but read without it, so that destroying an array costs no lock
// while no mapped block exists.
std::atomic<std::size_t> mappedCount{0};
// Callers hold mappedMutex for as long as they use the returned vector.
std::vector<rtl::MappedBuffer>& MappedBlocks() {
  static auto* const blocks = new std::vector<rtl::MappedBuffer>;  // never destroyed: read by late destroys
  return *blocks;
}

// A zero-filled block of `bytes` in a mapping of its own, or nullptr (then
// the caller uses malloc).
void* AllocateMappedData(std::size_t bytes) noexcept {
  rtl::MappedBuffer buffer = rtl::MappedBuffer::Anonymous(bytes, rtl::MappedBuffer::Pages::kLarge);
  if (!buffer) return nullptr;
  // Taken before the buffer is moved into the list. FreeMappedData later finds the block by this
  // same address.
  void* const data = buffer.Data();
  const std::lock_guard lock(mappedMutex);
  try {
    MappedBlocks().push_back(std::move(buffer));
  } catch (const std::bad_alloc&) {
    return nullptr;  // the buffer unmaps
  }
  // Raised only after the push succeeded, and before the pointer is returned, so an array with
  // mapped data is never destroyed against a count of zero.
  mappedCount.fetch_add(1, std::memory_order_relaxed);
  return data;
}

// Hands a block made by AllocateMappedData on; false for any other pointer.
bool FreeMappedData(void* data) noexcept {
  if (data == nullptr || mappedCount.load(std::memory_order_relaxed) == 0) return false;
  // Declared outside the locked scope so that the mapping outlives it: the block is taken off the
  // list under the mutex, and GiveTouched runs after the mutex is released.
  rtl::MappedBuffer buffer;
  {
    const std::lock_guard lock(mappedMutex);
    auto& blocks = MappedBlocks();
    const auto found = std::find_if(blocks.begin(), blocks.end(),
                                    [&](const rtl::MappedBuffer& block) { return block.Data() == data; });
    if (found == blocks.end()) return false;
    buffer = std::move(*found);
    blocks.erase(found);
    mappedCount.fetch_sub(1, std::memory_order_relaxed);
  }
  rtl::GiveTouched(std::move(buffer));
  return true;
}

}  // namespace

// Clears the result before validating, so every later failure leaves the caller with nullptr
// rather than a stale pointer.
HRESULT SafeArrayCreateChecked(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound, SAFEARRAY** result) {
  if (!result) return E_POINTER;
  *result = nullptr;
  if (cDims == 0 || cDims > kMaxDims || !rgsabound) return E_INVALIDARG;
  ElementKind kind;
  if (!KindOf(vt, &kind)) return DISP_E_BADVARTYPE;

  std::uint64_t count = 1;
  for (UINT d = 0; d < cDims; ++d) {
    const SAFEARRAYBOUND& bound = rgsabound[d];
    // The upper bound, lLbound + cElements - 1, must be a LONG.
    const std::int64_t upper = std::int64_t{bound.lLbound} + bound.cElements - 1;
    // With lLbound 2147483647, one element gives an upper bound of 2147483647 and passes; two give
    // 2147483648 and are refused. The sum is done in 64 bits so that it cannot wrap first.
    if (upper > std::numeric_limits<LONG>::max()) return E_INVALIDARG;
    // Once a dimension is empty the count stays 0, but the loop goes on so that the remaining
    // bounds are still checked.
    if (bound.cElements == 0) {
      count = 0;
    } else if (count != 0) {
      // Dividing the limit instead of multiplying the count keeps the test itself from
      // overflowing.
      if (count > kMaxDataBytes / bound.cElements) return E_OUTOFMEMORY;
      count *= bound.cElements;
    }
  }
  // The same test in bytes: with 8-byte elements, at most 2^40 / 8 = 2^37 of them pass.
  if (count > kMaxDataBytes / kind.size) return E_OUTOFMEMORY;
  const std::uint64_t dataBytes = count * kind.size;
  if (dataBytes > std::numeric_limits<std::size_t>::max()) return E_OUTOFMEMORY;

  // calloc leaves pvData null, which the allocation steps below rely on to tell whether an earlier
  // one succeeded.
  auto* psa = static_cast<SAFEARRAY*>(std::calloc(1, std::max(DescriptorBytes(cDims), sizeof(SAFEARRAY))));
  if (!psa) return E_OUTOFMEMORY;
  psa->cDims = static_cast<USHORT>(cDims);
  psa->fFeatures = kind.features;
  psa->cbElements = kind.size;
  psa->cLocks = 0;
  // Reverses the order: of three bounds, rgsabound[0] lands in slot 2, where BoundOf looks for
  // dimension 1 (3 - 1).
  for (UINT d = 0; d < cDims; ++d) psa->rgsabound[cDims - 1 - d] = rgsabound[d];
  // Elements that hold pointers stay out of the shared and mapped blocks and always use calloc.
  constexpr USHORT kPointers = FADF_BSTR | FADF_DISPATCH | FADF_UNKNOWN | FADF_VARIANT;
  if (dataBytes >= kSharedArrayMinBytes && !(kind.features & kPointers) && RunningLocalServerCount() > 0) {
    // Lent to a local server, the array is then shared rather than copied.
    psa->pvData = AllocateSharedArrayData(static_cast<std::size_t>(dataBytes));
    if (psa->pvData) psa->fFeatures |= FADF_STATIC;
  }
  if (dataBytes >= rtl::kLeastTouchedBytes && !(kind.features & kPointers) && !psa->pvData && rtl::KeepingTouched()) {
    psa->pvData = AllocateMappedData(static_cast<std::size_t>(dataBytes));
    if (psa->pvData) psa->fFeatures |= FADF_STATIC;
  }
  // Reached with pvData still null when neither special block applied or could be had. An array
  // without elements keeps a null pvData and still succeeds.
  if (dataBytes > 0 && !psa->pvData) {
    psa->pvData = std::calloc(1, static_cast<std::size_t>(dataBytes));
    if (!psa->pvData) {
      std::free(psa);
      return E_OUTOFMEMORY;
    }
    // Zero bytes are a valid empty VARIANT (VT_EMPTY), a null BSTR and a null object.
    // A large block comes zeroed and untouched from the system: the caller
    // fills it next.
    rtl::AdviseLargePages(psa->pvData, static_cast<std::size_t>(dataBytes));
  }
  *result = psa;
  return S_OK;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) {
  SAFEARRAY* psa = nullptr;
  return SUCCEEDED(SafeArrayCreateChecked(vt, cDims, rgsabound, &psa)) ? psa : nullptr;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  ClearElements(psa);
  // Order matters: shared and mapped blocks both carry FADF_STATIC, so testing the flags first
  // would leave them unreleased. Data that neither call claims is freed only if no caller-owned
  // flag is set; the descriptor is freed in every case.
  if (!FreeSharedArrayData(psa->pvData) && !FreeMappedData(psa->pvData) && !(psa->fFeatures & kCallerOwnedData))
    std::free(psa->pvData);
  std::free(psa);
  return S_OK;
}

// A null source succeeds with a null copy. The copy starts unlocked, whatever the lock count of
// the source.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_POINTER;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  if (psa->cDims == 0) return E_INVALIDARG;
  const std::size_t descriptor = std::max(DescriptorBytes(psa->cDims), sizeof(SAFEARRAY));
  auto* copy = static_cast<SAFEARRAY*>(std::calloc(1, descriptor));
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, psa, DescriptorBytes(psa->cDims));
  copy->cLocks = 0;
  // The new data comes from calloc below even when the source's is shared, mapped or caller-owned,
  // so these flags must go or SafeArrayDestroy would leak it.
  copy->fFeatures = static_cast<USHORT>(psa->fFeatures & ~kCallerOwnedData);
  copy->pvData = nullptr;
  const std::uint64_t count = ElementCount(psa);
  if (count > 0 && psa->pvData) {
    copy->pvData = std::calloc(static_cast<std::size_t>(count), psa->cbElements);
    if (!copy->pvData) {
      std::free(copy);
      return E_OUTOFMEMORY;
    }
    auto* from = static_cast<unsigned char*>(psa->pvData);
    auto* to = static_cast<unsigned char*>(copy->pvData);
    for (std::uint64_t i = 0; i < count; ++i) {
      void* source = from + i * psa->cbElements;
      void* target = to + i * psa->cbElements;
      if (psa->fFeatures & FADF_BSTR) {
        BSTR text = *static_cast<BSTR*>(source);
        if (text) {
          // The explicit length keeps any null characters inside the text.
          BSTR dup = SysAllocStringLen(text, SysStringLen(text));
          if (!dup) {
            // Slots not yet reached are still zero, so destroying the half-filled copy releases
            // only what was already duplicated.
            SafeArrayDestroy(copy);
            return E_OUTOFMEMORY;
          }
          *static_cast<BSTR*>(target) = dup;
        }
      } else if (psa->fFeatures & (FADF_DISPATCH | FADF_UNKNOWN)) {
        IUnknown* object = *static_cast<IUnknown**>(source);
        if (object) object->AddRef();
        *static_cast<IUnknown**>(target) = object;
      } else if (psa->fFeatures & FADF_VARIANT) {
        // The zeroed target is a valid VT_EMPTY, as VariantCopy needs, since it clears its
        // destination first.
        const HRESULT hr = VariantCopy(static_cast<VARIANT*>(target), static_cast<VARIANT*>(source));
        if (FAILED(hr)) {
          SafeArrayDestroy(copy);
          return hr;
        }
      } else {
        std::memcpy(target, source, psa->cbElements);
      }
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = BoundOf(psa, nDim).lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& bound = BoundOf(psa, nDim);
  // An empty dimension has upper bound lLbound - 1; clamp a descriptor that
  // was not made here rather than wrap.
  const std::int64_t upper = std::int64_t{bound.lLbound} + bound.cElements - 1;
  // An empty dimension starting at -2147483648 would end at -2147483649, which no LONG can hold,
  // so it gives DISP_E_OVERFLOW.
  if (upper > std::numeric_limits<LONG>::max() || upper < std::numeric_limits<LONG>::min()) return DISP_E_OVERFLOW;
  *plUbound = static_cast<LONG>(upper);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks >= kMaxLocks) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

// Success leaves the array locked: until a matching SafeArrayUnaccessData, SafeArrayDestroy
// refuses it. On failure ppvData is not written. An array without elements succeeds with a null
// pointer.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  const HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// Takes no lock, so the returned pointer is good only while the caller keeps the array alive.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData) {
  if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
  // Offset = i1' + n1 * (i2' + n2 * (...)), with ik' the index less its lower
  // bound: dimension 1 varies fastest.
  std::uint64_t offset = 0;
  for (UINT d = psa->cDims; d >= 1; --d) {
    const SAFEARRAYBOUND& bound = BoundOf(psa, d);
    const std::int64_t relative = std::int64_t{rgIndices[d - 1]} - bound.lLbound;
    if (relative < 0 || relative >= std::int64_t{bound.cElements}) return DISP_E_BADINDEX;
    // With dimension 1 of 3 elements from 1 and dimension 2 of 4 from 0, indices (2, 3) give 3 for
    // d = 2, then 3 * 3 + 1 = 10 for d = 1: byte 40 for 4-byte elements.
    offset = offset * bound.cElements + static_cast<std::uint64_t>(relative);
  }
  // An empty dimension has already failed the index test, so this catches a descriptor that
  // promises elements but has no data.
  if (!psa->pvData) return E_UNEXPECTED;
  *ppvData = static_cast<unsigned char*>(psa->pvData) + offset * psa->cbElements;
  return S_OK;
}

// The caller owns what it receives and must free or release it. Whatever pv held before is
// overwritten, not released.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
  if (!pv) return E_INVALIDARG;
  void* element = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &element);
  if (FAILED(hr)) return hr;
  if (psa->fFeatures & FADF_BSTR) {
    BSTR text = *static_cast<BSTR*>(element);
    BSTR dup = nullptr;
    if (text) {
      dup = SysAllocStringLen(text, SysStringLen(text));
      if (!dup) return E_OUTOFMEMORY;
    }
    *static_cast<BSTR*>(pv) = dup;
  } else if (psa->fFeatures & (FADF_DISPATCH | FADF_UNKNOWN)) {
    IUnknown* object = *static_cast<IUnknown**>(element);
    if (object) object->AddRef();
    *static_cast<IUnknown**>(pv) = object;
  } else if (psa->fFeatures & FADF_VARIANT) {
    VARIANT* out = static_cast<VARIANT*>(pv);
    // The caller's VARIANT may be uninitialised, and VariantCopy would otherwise try to clear
    // garbage.
    VariantInit(out);
    hr = VariantCopy(out, static_cast<VARIANT*>(element));
    if (FAILED(hr)) return hr;
  } else {
    std::memcpy(pv, element, psa->cbElements);
  }
  return S_OK;
}

// What pv means depends on the kind: the BSTR or object pointer itself, where null empties the
// slot, but the address of the value for VARIANTs and plain elements, where null is refused.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv) {
  void* element = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &element);
  if (FAILED(hr)) return hr;
  if (psa->fFeatures & FADF_BSTR) {
    // pv is the BSTR itself, as for the automation entry point.
    auto text = static_cast<const OLECHAR*>(pv);
    BSTR dup = nullptr;
    if (text) {
      // Duplicated before the old text is freed, so running out of memory leaves the element
      // unchanged, and storing an element's own text back into it works.
      dup = SysAllocStringLen(text, SysStringLen(const_cast<BSTR>(text)));
      if (!dup) return E_OUTOFMEMORY;
    }
    BSTR* slot = static_cast<BSTR*>(element);
    SysFreeString(*slot);
    *slot = dup;
  } else if (psa->fFeatures & (FADF_DISPATCH | FADF_UNKNOWN)) {
    // pv is the object itself.
    auto* object = static_cast<IUnknown*>(const_cast<void*>(pv));
    // The new reference is taken before the old one is dropped. Storing the same object again,
    // held only by this slot, goes from 1 to 2 to 1 instead of reaching 0 and being deleted.
    if (object) object->AddRef();
    IUnknown** slot = static_cast<IUnknown**>(element);
    if (*slot) (*slot)->Release();
    *slot = object;
  } else if (psa->fFeatures & FADF_VARIANT) {
    if (!pv) return E_INVALIDARG;
    hr = VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(pv));
    if (FAILED(hr)) return hr;
  } else {
    if (!pv) return E_INVALIDARG;
    std::memcpy(element, pv, psa->cbElements);
  }
  return S_OK;
}

}  // namespace ole
