// The two entry points of the in-process server. Everything else in the
// library is hidden.

#include <new>

#include "ole/abi.h"
#include "ole/unknown_impl.h"
#include "velvorn/server_object.h"

namespace velvorn {
namespace {

std::atomic<long> g_serverLocks{0};

// The class factory lives as long as the library; its reference count only
// keeps the library loaded while a client holds it.
class Factory final : public ole::InterfaceQuery<ole::IClassFactory, ole::IID_IClassFactory> {
 public:
  ole::ULONG AddRef() override {
    ++g_serverLocks;
    return 2;
  }
  ole::ULONG Release() override {
    --g_serverLocks;
    return 1;
  }
  ole::HRESULT CreateInstance(ole::IUnknown* outer, ole::REFIID riid, void** object) override {
    if (!object) return ole::E_POINTER;
    *object = nullptr;
    if (outer) return ole::CLASS_E_NOAGGREGATION;
    ServerObject* server = new (std::nothrow) ServerObject();
    if (!server) return ole::E_OUTOFMEMORY;
    const ole::HRESULT status = server->QueryInterface(riid, object);
    server->Release();
    return status;
  }
  ole::HRESULT LockServer(ole::BOOL lock) override {
    if (lock)
      ++g_serverLocks;
    else
      --g_serverLocks;
    return ole::S_OK;
  }
};

Factory g_factory;

}  // namespace
}  // namespace velvorn

extern "C" __attribute__((visibility("default"))) ole::HRESULT DllGetClassObject(ole::REFCLSID clsid, ole::REFIID riid,
                                                                                 void** object) {
  if (!object) return ole::E_POINTER;
  *object = nullptr;
  if (!(clsid == velvorn::CLSID_VelvornRuntime)) return ole::CLASS_E_CLASSNOTAVAILABLE;
  return velvorn::g_factory.QueryInterface(riid, object);
}

extern "C" __attribute__((visibility("default"))) ole::HRESULT DllCanUnloadNow() {
  return (velvorn::g_liveObjects == 0 && velvorn::g_serverLocks == 0) ? ole::S_OK : ole::S_FALSE;
}
