#pragma once
// The client end of a local server: starts the registered program and hands
// out an IDispatch whose calls go to it (see ole/wire.h for the connection).

#include <string>

#include "ole/abi.h"
#include "ole/registry.h"

namespace ole {

// How the thread that calls a local server waits for its answers (and for the
// first handshake). Without a waiter the thread blocks in poll(); a program
// with windows installs one that keeps them painted while it waits and lets
// the user cancel. One call is Begin, any number of Wait, then End, all on the
// calling thread; calls do not nest.
class CallWaiter {
 public:
  virtual ~CallWaiter() = default;
  // A call to the server `server` (the program's path) begins.
  virtual void Begin(const std::string& server) = 0;
  // Waits until fd is ready for the poll() events given, or timeoutMs
  // milliseconds have passed (-1: no limit; sooner is no fault). False when
  // the user has cancelled the call.
  virtual bool Wait(int fd, short events, int timeoutMs) = 0;
  virtual void End() = 0;
};

// Installs the waiter of this process's local-server calls (nullptr: poll);
// the caller keeps it alive while it is installed.
void SetCallWaiter(CallWaiter* waiter);

// Starts registration.localServer (an absolute path to a trusted executable,
// never looked up anywhere, no shell) with its end of a private connection and
// asks the object it serves for riid.
//   HRESULT_FILE_NOT_FOUND    the program does not exist
//   REGDB_E_CLASSNOTREG       it is refused (owner, permissions, not a regular file)
//   E_ACCESSDENIED            it is not executable
//   CO_E_SERVER_EXEC_FAILURE  it cannot be started, does not answer its first
//                             handshake within the registration's
//                             LocalServerStartTimeout, answers it with what
//                             this side cannot read, or the user cancelled
//   E_NOINTERFACE             riid is neither IUnknown nor IDispatch
// The reason for a failure also goes to standard error.
HRESULT CreateLocalServerObject(const ClassRegistration& registration, REFIID riid, void** ppv);

// How many local server processes this process has started and not yet seen end.
int RunningLocalServerCount();

}  // namespace ole
