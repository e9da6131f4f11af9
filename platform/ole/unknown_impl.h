#pragma once
// IUnknown written once, for objects that implement one automation interface.
//
// InterfaceQuery<Interface, iids...> answers QueryInterface for IID_IUnknown
// and the listed IIDs with the Interface pointer (taking a reference through
// the object's own AddRef), E_NOINTERFACE and a null pointer for any other
// IID, and E_POINTER for a null out pointer. An object whose lifetime is not
// its reference count (a class factory that lives as long as its library)
// derives from it and counts its references as it needs.
//
// UnknownImpl<Interface, iids...> adds the usual count: an object starts with
// one reference, which its creator owns, AddRef and Release change the count
// atomically, and the Release that takes it to zero deletes the object through
// the virtual destructor. The destructor comes after every method of the
// interface in the vtable, so the interface's binary layout is unchanged.
//
// Like abi.h, this header needs nothing but the standard library, so a server
// that links only the binary interface may use it.

#include <atomic>

#include "ole/abi.h"

namespace ole {

template <typename Interface, const IID&... iids>
class InterfaceQuery : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || ((riid == iids) || ...)) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  InterfaceQuery() = default;
  InterfaceQuery(const InterfaceQuery&) = delete;
  InterfaceQuery& operator=(const InterfaceQuery&) = delete;
  ~InterfaceQuery() = default;
};

template <typename Interface, const IID&... iids>
class UnknownImpl : public InterfaceQuery<Interface, iids...> {
 public:
  ULONG AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  UnknownImpl() = default;
  virtual ~UnknownImpl() = default;

 private:
  std::atomic<ULONG> references_{1};
};

}  // namespace ole
