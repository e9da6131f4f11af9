#pragma once
// Entering the automation apartment, the first step of the start-up.

#include <chrono>

// Enters this thread's automation apartment and has the application leave it
// last: its finalization is registered first, so it runs after the windows are
// destroyed and every finalization registered later (such as clearing
// ModelServer). When entering fails the window still opens, and creating the
// model server then fails. The program's start-up sets it as the
// application's InitProc.
//
// While the apartment is entered, a call to a local server waits as any long
// work of the window does (vcl/modalwait.h): the windows repaint, input to
// them is held off, and a call that takes longer than ServerWaitDelay shows
// a progress window whose Cancel stops the server.
void EnterAutomationApartment();

// How long a call to a local server runs before its progress window shows,
// when no longer work of the window (a fire) has shown one already.
inline std::chrono::milliseconds ServerWaitDelay{3000};
