#pragma once
// Entering the automation apartment, the first step of the start-up.

// Enters this thread's automation apartment and has the application leave it
// last: its finalization is registered first, so it runs after the windows are
// destroyed and every finalization registered later (such as clearing
// ModelServer). When entering fails the window still opens, and creating the
// model server then fails. The program's start-up sets it as the
// application's InitProc.
void EnterAutomationApartment();
