#pragma once
// The process-wide late-bound reference to the model server object. LoadModel
// stores the object; the firing handler calls through it; the program clears
// it at exit, after the windows are gone and before the automation runtime is
// uninitialised.

#include "ole/olevariant.h"

extern ole::OleVariant ModelServer;
