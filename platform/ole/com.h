#pragma once
// Apartments and object creation.
//
// Each thread that creates objects first calls CoInitialize(nullptr) and
// balances it with CoUninitialize(). Classes come from the class registry
// (ole/registry.h, docs/class-registry.md): a registration names the class's
// in-process server, a shared library that is loaded on first use and kept
// until the last apartment of the process closes and the library agrees that
// it may go (DllCanUnloadNow returns S_OK). A library without DllCanUnloadNow
// stays loaded until the process ends, since nothing else can tell whether one
// of its objects is still alive.
//
// A registration may also name a local server, a program that serves the
// class's object from a process of its own (ole/local/local_client.h,
// docs/local-servers.md). CoCreateInstance uses the in-process server when the
// context allows it and its library can be used; otherwise, when the context
// allows CLSCTX_LOCAL_SERVER, it starts the local server.
//
// An in-process server runs inside the process. A C++ exception that escapes its entry
// points is caught and reported as E_UNEXPECTED, but nothing can stop a
// hostile server from corrupting memory, blocking or ending the process: the
// registry's permission checks decide which libraries are trusted at all.

#include "ole/abi.h"

namespace ole {

// S_OK for the thread's first call, S_FALSE for each further one (every call,
// both kinds, needs its CoUninitialize). pvReserved must be nullptr.
HRESULT CoInitialize(void* pvReserved);
// Closes one CoInitialize; without one it does nothing.
void CoUninitialize();
// Whether the calling thread is inside CoInitialize.
bool CoIsInitialized();

// Unloads every server library that says it may go (DllCanUnloadNow == S_OK).
void CoFreeUnusedLibraries();

// The CLSID of a registered ProgID (letter case does not matter).
// CO_E_CLASSSTRING when none is registered, or its registration was refused.
HRESULT CLSIDFromProgID(const OLECHAR* lpszProgID, CLSID* lpclsid);

// Creates an object of a registered class through its in-process server or
// its local server. dwClsContext must include CLSCTX_INPROC_SERVER or
// CLSCTX_LOCAL_SERVER.
//   CO_E_NOTINITIALIZED   the thread has not called CoInitialize
//   REGDB_E_CLASSNOTREG   no usable registration (none, refused, no server for the context)
//   CO_E_DLLNOTFOUND      the server library does not exist
//   CO_E_ERRORINDLL       it cannot be loaded or does not export DllGetClassObject
//   otherwise the status of the server's class factory, or of starting the
//   local server (see CreateLocalServerObject)
// The reason for a refusal or load failure also goes to standard error.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);

// How many server libraries are loaded now.
int LoadedServerCount();

}  // namespace ole
