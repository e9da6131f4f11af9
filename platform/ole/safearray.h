#pragma once
// Automation arrays.
//
// Bounds and indices are given first dimension first (the leftmost index, the
// one that varies fastest in memory); the descriptor stores its bounds the other
// way round, as abi.h documents. Dimensions are numbered from 1 in
// SafeArrayGetLBound/UBound. Every function returns a status and never throws.
//
// Allocation: an array made here is two blocks from the process's malloc, the
// descriptor and (when it has any element) the zero-filled data. A server that
// replaces an array it received by reference frees the old one and allocates
// the new one the same way, or both sides must use these functions. Two
// kinds of data are the runtime's own instead, marked FADF_STATIC as not the
// array's to free: that of an array lent to a local server, in shared
// memory, and that of a large array of plain elements made while written
// memory is handed on (rtl::KeepingTouchedMemory), in a mapping of its own
// whose pages, once the array is destroyed, go on to what is written next.

#include "ole/abi.h"

namespace ole {

// nullptr for an unsupported element kind, no dimension, a bound whose upper
// end does not fit in a LONG, a size beyond what memory can hold, or when out
// of memory. The Checked form says which with its status (E_INVALIDARG,
// DISP_E_BADVARTYPE, E_OUTOFMEMORY).
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound);
HRESULT SafeArrayCreateChecked(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound, SAFEARRAY** result);

// Clears the elements (freeing texts, releasing objects, clearing values) and
// frees both blocks. A locked array is left alone: DISP_E_ARRAYISLOCKED.
// nullptr is S_OK.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);

// A deep copy of the elements.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);

UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);

HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);

// rgIndices holds one index per dimension, first dimension first. An index out
// of its bounds gives DISP_E_BADINDEX.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData);
// Copies the element out (a new BSTR, an added reference, a copied VARIANT).
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
// Copies into the element, clearing what it held.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv);

}  // namespace ole
