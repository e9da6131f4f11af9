#pragma once
// The client end of a local server: starts the registered program and hands
// out an IDispatch whose calls go to it (see ole/wire.h for the connection).

#include "ole/abi.h"
#include "ole/registry.h"

namespace ole {

// Starts registration.localServer (an absolute path to a trusted executable,
// never looked up anywhere, no shell) with its end of a private connection and
// asks the object it serves for riid.
//   HRESULT_FILE_NOT_FOUND    the program does not exist
//   REGDB_E_CLASSNOTREG       it is refused (owner, permissions, not a regular file)
//   E_ACCESSDENIED            it is not executable
//   CO_E_SERVER_EXEC_FAILURE  it cannot be started or does not answer as a server
//   E_NOINTERFACE             riid is neither IUnknown nor IDispatch
// The reason for a failure also goes to standard error.
HRESULT CreateLocalServerObject(const ClassRegistration& registration, REFIID riid, void** ppv);

// How many local server processes this process has started and not yet seen end.
int RunningLocalServerCount();

}  // namespace ole
