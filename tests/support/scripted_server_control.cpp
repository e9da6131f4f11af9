/*
 * Sets up what a client needs to find the scripted server, either as a plugin in this process or
 * as a program that the runtime starts. Class files go into a private directory named by an
 * environment variable, and the plugin's State is reached through dlopen, so that test and client
 * share one copy. For local servers, a relay program connects back to a listening Unix socket, and
 * a thread here serves each connection. The registry must exist before a server is registered in
 * it, and the plugin must be loaded before ScriptedLocalServer is built. Teardown shuts the socket
 * down first, which releases the thread to be joined.
 */
#include "tests/support/scripted_server_control.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ole/local/local_server.h"

namespace scripted {

namespace {

// `had` tells a variable that was unset from one that was set to an empty string, so each is
// restored as it was.
void SetEnv(const char* name, bool had, const std::string& value) {
  if (had)
    setenv(name, value.c_str(), 1);
  else
    unsetenv(name);
}

}  // namespace

TempClassRegistry::TempClassRegistry() {
  directory_ = (root_ / "classes").string();
  const std::string dataHome = (root_ / "data-home").string();
  mkdir(directory_.c_str(), 0700);
  mkdir(dataHome.c_str(), 0700);
  // Copied into a string at once, because the setenv below may invalidate the pointer that getenv
  // returns.
  if (const char* v = std::getenv("OLE_CLASS_REGISTRY")) {
    hadRegistry_ = true;
    savedRegistry_ = v;
  }
  if (const char* v = std::getenv("XDG_DATA_HOME")) {
    hadDataHome_ = true;
    savedDataHome_ = v;
  }
  setenv("OLE_CLASS_REGISTRY", directory_.c_str(), 1);
  setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
}

TempClassRegistry::~TempClassRegistry() {
  SetEnv("OLE_CLASS_REGISTRY", hadRegistry_, savedRegistry_);
  SetEnv("XDG_DATA_HOME", hadDataHome_, savedDataHome_);
}

std::string TempClassRegistry::Write(const std::string& fileName, const std::string& text, mode_t mode) {
  const std::string path = directory_ + "/" + fileName;
  // Removing an earlier file lets O_EXCL succeed on a rewrite, and gives the new file none of the
  // old one's mode.
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  // A short write counts as a failure; the descriptor is closed before either failure is thrown.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // fchmod, not the creation mode, so that the umask cannot change it.
  const bool moded = fchmod(fd, mode) == 0;
  close(fd);
  if (!written || !moded) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string TempClassRegistry::Register(const std::string& name, const std::string& progId, const std::string& clsid,
                                        const std::string& inprocServer) {
  return Write(name + ".class", "# written by a test\nProgID = " + progId + "\nCLSID = " + clsid +
                                    "\nInprocServer = " + inprocServer + "\n");
}

// The file name is fixed and ScriptedLocalServer writes the same one, so in one registry the later
// registration replaces the earlier.
std::string TempClassRegistry::RegisterScriptedServer(const std::string& progId) {
  return Register("scripted", progId, kClsidText, ScriptedServer::LibraryPath());
}

ScriptedServer::ScriptedServer() {
  // Loading the same path again yields the library already in the process, so this State is the
  // one the client's objects use.
  handle_ = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("cannot load the scripted server: ") + dlerror());
  auto entry = reinterpret_cast<State* (*)()>(dlsym(handle_, "ScriptedServerState"));
  if (!entry) {
    // A constructor that throws gets no destructor call, so the handle has to be released here.
    dlclose(handle_);
    throw std::runtime_error("the scripted server exports no ScriptedServerState");
  }
  state_ = entry();
  // State outlives this object if something else keeps the library loaded, so each test starts by
  // clearing it.
  state_->Reset();
}

ScriptedServer::~ScriptedServer() { dlclose(handle_); }

std::string ScriptedServer::LibraryPath() { return OLE_SCRIPTED_SERVER_PATH; }

// RTLD_NOLOAD finds the library without loading it but still takes a reference, which the dlclose
// gives back.
bool ScriptedServer::IsLoaded() {
  void* handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

RelaySocket::RelaySocket() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ole-relay-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real directory name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a directory for the relay socket");
  directory_ = pattern;
  socketPath_ = directory_ + "/s";
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 4) != 0)
    throw std::runtime_error("cannot listen on " + socketPath_);
  // Published once the socket is listening, so a relay that reads the name can connect at once.
  setenv("OLE_SCRIPTED_RELAY_SOCKET", socketPath_.c_str(), 1);
}

RelaySocket::~RelaySocket() {
  close(listener_);
  // The socket file goes first, since rmdir removes only an empty directory.
  unlink(socketPath_.c_str());
  rmdir(directory_.c_str());
  unsetenv("OLE_SCRIPTED_RELAY_SOCKET");
}

// A call interrupted by a signal is retried; any other error is returned as -1, which ends the
// serving loops.
int RelaySocket::Accept() {
  for (;;) {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0 || errno != EINTR) return connection;  // -1: shut down
  }
}

// Wakes a blocked Accept but leaves the descriptor open, so its number cannot be reused while the
// thread may still be in accept4.
void RelaySocket::Shutdown() { shutdown(listener_, SHUT_RDWR); }

ScriptedLocalServer::ScriptedLocalServer(TempClassRegistry& registry, ScriptedServer&, const std::string& progId) {
  // The plugin is loaded (ScriptedServer holds it): its factory makes the objects.
  void* handle = dlopen(ScriptedServer::LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!handle) throw std::runtime_error("the scripted server is not loaded");
  getClassObject_ = dlsym(handle, "DllGetClassObject");
  // Gives back just the reference taken above. The function pointer stays valid while the
  // ScriptedServer holds the library, so that object must outlive this one.
  dlclose(handle);
  registry.Write("scripted.class", "# written by a test\nProgID = " + progId + "\nCLSID = " + kClsidText +
                                       "\nLocalServer = " + OLE_SCRIPTED_RELAY_PATH + "\n");
  // Started last, when the function pointer, the socket and the class file that Serve and the
  // relay depend on are ready.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedLocalServer::~ScriptedLocalServer() {
  stopping_ = true;
  socket_.Shutdown();
  thread_.join();
}

// Serves one connection at a time, each with a new object; further relays wait in the socket's
// backlog.
void ScriptedLocalServer::Serve() {
  const auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(getClassObject_);
  while (!stopping_) {
    const int connection = socket_.Accept();
    if (connection < 0) return;  // shut down
    IClassFactory* factory = nullptr;
    IDispatch* object = nullptr;
    if (getClassObject(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK) {
      // The status can be ignored: CreateInstance sets `object` to null before it can fail, and
      // that is tested below.
      factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object));
      factory->Release();
    }
    if (!object) {
      close(connection);
      continue;
    }
    ole::ServeLocalConnection(connection, object);
  }
}

RelayedLocalServer::RelayedLocalServer(TempClassRegistry& registry, const std::string& registration,
                                       std::function<void(int fd)> serve)
    : serve_(std::move(serve)) {
  registry.Write("relayed.class", "# written by a test\n" + registration + "\nLocalServer = " + RelayPath() + "\n");
  thread_ = std::thread([this] {
    for (;;) {
      const int connection = socket_.Accept();
      if (connection < 0) return;  // shut down
      // Runs on this object's thread. The callback must not close the descriptor, which is closed
      // below, nor let an exception out, which would end the process.
      serve_(connection);
      close(connection);
    }
  });
}

// Shutdown ends the wait for connections but not a serve_ call in progress, so join waits until
// that callback returns.
RelayedLocalServer::~RelayedLocalServer() {
  socket_.Shutdown();
  thread_.join();
}

std::string RelayedLocalServer::RelayPath() { return OLE_SCRIPTED_RELAY_PATH; }

bool ScriptedServerIsLocal() {
  const char* kind = std::getenv("SCRIPTED_SERVER_KIND");
  return kind && std::string(kind) == "local";
}

}  // namespace scripted
