#pragma once
// Test-side helpers: a private class registry in a temporary directory, and
// the script of the scripted automation server.
//
//   TempClassRegistry registry;             // OLE_CLASS_REGISTRY points at it
//   registry.RegisterScriptedServer("Velvorn_Runtime.DLL");
//   ScriptedServer server;                  // the plugin's script, reset
//   server->SetInputs({"High", "Low"});
//   server->Raise("Predict", "rows must be positive");
//   ... run the client ...
//   EXPECT_EQ(server->CallNames(), (std::vector<std::string>{"OpenModel", ...}));

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_server/script.h"

namespace scripted {

// A fresh registry directory (mode 0700) named by OLE_CLASS_REGISTRY, and an
// empty per-user location, for the lifetime of the object; both are removed
// and the environment restored afterwards.
class TempClassRegistry {
 public:
  TempClassRegistry();
  TempClassRegistry(const TempClassRegistry&) = delete;
  TempClassRegistry& operator=(const TempClassRegistry&) = delete;
  ~TempClassRegistry();

  const std::string& Directory() const { return directory_; }

  // Writes a file into the directory with exactly `mode`; returns its path.
  std::string Write(const std::string& fileName, const std::string& text, mode_t mode = 0644);
  // Writes "<name>.class" in the registry format.
  std::string Register(const std::string& name, const std::string& progId, const std::string& clsid,
                       const std::string& inprocServer);
  // Registers the scripted server under progId (its own by default).
  std::string RegisterScriptedServer(const std::string& progId = kProgId);

 private:
  testing_support::ScratchDirectory root_{"ole-registry"};
  std::string directory_;
  std::string savedRegistry_, savedDataHome_;
  bool hadRegistry_ = false, hadDataHome_ = false;
};

// The scripted server's state, reached by loading the same library the
// registry names (so the client's CoCreateInstance finds it already loaded).
// Resets the script on construction. While this object lives the library
// stays loaded.
class ScriptedServer {
 public:
  ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();

  State& Script() { return *state_; }
  State* operator->() { return state_; }

  // The path of the plugin, as built.
  static std::string LibraryPath();
  // Whether the plugin is loaded in the process now.
  static bool IsLoaded();

 private:
  void* handle_ = nullptr;
  State* state_ = nullptr;
};

// The socket a relay program connects back to: a listening socket in a
// directory of its own, named to the relay by OLE_SCRIPTED_RELAY_SOCKET while
// the object lives.
class RelaySocket {
 public:
  RelaySocket();
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;
  ~RelaySocket();

  // The next connection the relay makes (close-on-exec), or -1 once Shutdown
  // has been called.
  int Accept();
  // Ends every Accept, now and later.
  void Shutdown();

 private:
  std::string directory_;
  std::string socketPath_;
  int listener_ = -1;
};

// The scripted server as a local server: registers under progId a program
// that the runtime starts as a local server and that relays its connection to
// this process, where a thread serves a scripted object (from the plugin that
// `server` holds) for each connection. The script and the record of calls stay
// in this process's State; every call crosses a real local-server connection.
class ScriptedLocalServer {
 public:
  ScriptedLocalServer(TempClassRegistry& registry, ScriptedServer& server, const std::string& progId = kProgId);
  ScriptedLocalServer(const ScriptedLocalServer&) = delete;
  ScriptedLocalServer& operator=(const ScriptedLocalServer&) = delete;
  ~ScriptedLocalServer();

 private:
  void Serve();

  void* getClassObject_ = nullptr;
  RelaySocket socket_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A local server whose every connection a test serves itself: registers
// `registration` (the lines of a class file, without LocalServer) with the
// relay program as its local server, and runs serve(fd) on a thread of this
// process for each connection the relay makes (fd is the test's end of it,
// closed afterwards). A relay that is killed closes the connection.
class RelayedLocalServer {
 public:
  RelayedLocalServer(TempClassRegistry& registry, const std::string& registration, std::function<void(int fd)> serve);
  RelayedLocalServer(const RelayedLocalServer&) = delete;
  RelayedLocalServer& operator=(const RelayedLocalServer&) = delete;
  ~RelayedLocalServer();

  // The program the runtime starts.
  static std::string RelayPath();

 private:
  std::function<void(int)> serve_;
  RelaySocket socket_;
  std::thread thread_;
};

// Which kind of server the model tests register: "local" in the environment
// variable SCRIPTED_SERVER_KIND for ScriptedLocalServer, otherwise the plugin.
bool ScriptedServerIsLocal();

}  // namespace scripted
