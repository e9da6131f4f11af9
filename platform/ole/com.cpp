#include "ole/com.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ole/bstr.h"
#include "ole/hresult.h"
#include "ole/local/local_client.h"
#include "ole/registry.h"
#include "ole/trusted_file.h"

namespace ole {

namespace {

thread_local int apartmentDepth = 0;
std::atomic<int> openApartments{0};

// Closes the library on every path that does not keep it.
class LibraryHandle {
 public:
  LibraryHandle() = default;
  explicit LibraryHandle(void* handle) : handle_(handle) {}
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;
  LibraryHandle(LibraryHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  LibraryHandle& operator=(LibraryHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~LibraryHandle() {
    if (handle_) dlclose(handle_);
  }
  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

struct LoadedServer {
  LibraryHandle library;
  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;
};

// Recursive: a server may create objects of other classes while it creates one.
std::recursive_mutex serversMutex;

// The loaded libraries, by path. Never destroyed: at process exit a library
// must stay mapped, since an object of it may still be released by another
// static's destructor.
std::map<std::string, std::unique_ptr<LoadedServer>>& Servers() {
  static auto* servers = new std::map<std::string, std::unique_ptr<LoadedServer>>;
  return *servers;
}

// The loader knows a library by the name it was opened under as well as by
// its file, and a library is opened as /proc/self/fd/N, the descriptor that
// was checked. So that such a name never comes to mean another file, the
// descriptor that names a file stays open, one per file, for the process's
// life (a library may outlive its unloading: one with GNU unique symbols, or
// one loaded under another name too). Guarded by serversMutex.
int NamingDescriptor(TrustedFile& file) {
  static auto* named = new std::map<std::pair<dev_t, ino_t>, FileDescriptor>;
  auto [entry, added] = named->try_emplace({file.status.st_dev, file.status.st_ino});
  if (added) entry->second = std::move(file.fd);
  return entry->second.get();
}

// What the loader says, with the descriptor's name in it given as the path.
std::string LoaderMessage(const std::string& fdName, const std::string& path) {
  const char* error = dlerror();
  std::string message = error ? error : "unknown error";
  for (std::size_t at = 0; (at = message.find(fdName, at)) != std::string::npos; at += path.size())
    message.replace(at, fdName.size(), path);
  return message;
}

// Loads (or finds loaded) the server library; its status on failure. The
// library loaded is the file that was checked, opened once.
HRESULT LoadServer(const ClassRegistration& registration, LoadedServer** out) {
  const std::string& path = registration.inprocServer;
  auto& servers = Servers();
  if (auto found = servers.find(path); found != servers.end()) {
    *out = found->second.get();
    return S_OK;
  }
  TrustedFile file;
  std::string reason;
  const TrustOutcome opened = OpenTrustedFile(path, TrustedUse::kUse, &file, &reason);
  if (opened == TrustOutcome::kMissing) {
    ReportOnce("cannot load " + path + " (registered in " + registration.file + "): no such file");
    return CO_E_DLLNOTFOUND;
  }
  if (opened != TrustOutcome::kTrusted) {
    ReportOnce("refusing " + path + " (registered in " + registration.file + "): " + reason);
    return REGDB_E_CLASSNOTREG;
  }
  const std::string fdName = "/proc/self/fd/" + std::to_string(NamingDescriptor(file));
  dlerror();
  LibraryHandle library(dlopen(fdName.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    ReportOnce("cannot load " + path + ": " + LoaderMessage(fdName, path));
    return CO_E_ERRORINDLL;
  }
  auto server = std::make_unique<LoadedServer>();
  server->getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(library.get(), kDllGetClassObjectName));
  if (!server->getClassObject) {
    ReportOnce(path + " is not an in-process server: it does not export " + kDllGetClassObjectName);
    return CO_E_ERRORINDLL;
  }
  server->canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(library.get(), kDllCanUnloadNowName));
  server->library = std::move(library);
  *out = server.get();
  servers.emplace(path, std::move(server));
  return S_OK;
}

HRESULT CreateFromServer(LoadedServer& server, const ClassRegistration& registration, IUnknown* outer, REFIID riid,
                         void** ppv) {
  IClassFactory* factory = nullptr;
  HRESULT hr;
  try {
    hr = server.getClassObject(registration.clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  if (FAILED(hr) || !factory) {
    ReportOnce(registration.inprocServer + " gives no class factory for " + GuidToString(registration.clsid) +
               " (registered in " + registration.file + "): " + HResultText(FAILED(hr) ? hr : E_UNEXPECTED));
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }
  try {
    hr = factory->CreateInstance(outer, riid, ppv);
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  try {
    factory->Release();
  } catch (...) {
  }
  if (SUCCEEDED(hr) && !*ppv) hr = E_UNEXPECTED;
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

}  // namespace

HRESULT CoInitialize(void* pvReserved) {
  if (pvReserved) return E_INVALIDARG;
  if (apartmentDepth++ > 0) return S_FALSE;
  ++openApartments;
  return S_OK;
}

void CoUninitialize() {
  if (apartmentDepth == 0) return;
  if (--apartmentDepth > 0) return;
  if (--openApartments == 0) CoFreeUnusedLibraries();
}

bool CoIsInitialized() { return apartmentDepth > 0; }

void CoFreeUnusedLibraries() {
  std::lock_guard lock(serversMutex);
  auto& servers = Servers();
  for (auto it = servers.begin(); it != servers.end();) {
    HRESULT verdict = S_FALSE;
    if (it->second->canUnloadNow) {
      try {
        verdict = it->second->canUnloadNow();
      } catch (...) {
        verdict = S_FALSE;
      }
    }
    it = verdict == S_OK ? servers.erase(it) : std::next(it);
  }
}

HRESULT CLSIDFromProgID(const OLECHAR* lpszProgID, CLSID* lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  const std::optional<ClassRegistration> registration = FindClassByProgID(OleStrToString(lpszProgID));
  if (!registration) return CO_E_CLASSSTRING;
  *lpclsid = registration->clsid;
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!CoIsInitialized()) return CO_E_NOTINITIALIZED;
  if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) return E_INVALIDARG;
  const std::optional<ClassRegistration> registration = FindClassByCLSID(rclsid);
  if (!registration) return REGDB_E_CLASSNOTREG;
  const bool inproc = !registration->inprocServer.empty() && (dwClsContext & CLSCTX_INPROC_SERVER);
  const bool local = !registration->localServer.empty() && (dwClsContext & CLSCTX_LOCAL_SERVER);
  if (!inproc && !local) {
    ReportOnce(GuidToString(rclsid) + " (registered in " + registration->file +
               ") has no server for the context asked for");
    return REGDB_E_CLASSNOTREG;
  }
  if (inproc) {
    std::lock_guard lock(serversMutex);
    LoadedServer* server = nullptr;
    const HRESULT hr = LoadServer(*registration, &server);
    if (SUCCEEDED(hr)) return CreateFromServer(*server, *registration, pUnkOuter, riid, ppv);
    // A library that cannot be used leaves the local server, when there is one.
    if (!local) return hr;
  }
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  return CreateLocalServerObject(*registration, riid, ppv);
}

int LoadedServerCount() {
  std::lock_guard lock(serversMutex);
  return static_cast<int>(Servers().size());
}

}  // namespace ole
