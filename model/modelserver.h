#pragma once
// The process-wide late-bound reference to the model server object. LoadModel
// stores the object; the firing handler calls through it; the program clears
// it at exit, after the windows are gone and before the automation runtime is
// uninitialised.

#include "ole/olevariant.h"

extern ole::OleVariant ModelServer;

// Enters this thread's automation apartment and has the application leave it
// last: its finalization is registered first, so it runs after the windows are
// destroyed and every finalization registered later (such as clearing
// ModelServer). When entering fails the window still opens, and creating the
// model server then fails. The program's start-up sets it as the
// application's InitProc.
void EnterAutomationApartment();
