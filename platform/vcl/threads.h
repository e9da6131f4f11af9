#pragma once
// The widget library's own threads under a limit on threads. Qt fills large
// areas and converts large images on the threads of its global pool, and waits
// for them without end, as it waits for the thread of its message bus and of
// its event reader: a thread it cannot start leaves the window frozen. Where
// threads are scarce (rtl::ThreadsScarce), the pool is kept to one thread with
// a small stack, started at once and kept for the life of the process. Where
// not even that can be had, or Qt later fails to start a thread, the program
// says so in one line on standard error and ends with exit code 1 rather than
// hang.

class QString;

namespace vcl {

inline constexpr const char* kNoThreadsMessage =
    "not enough threads: a limit on the user's processes or on memory (ulimit -u, ulimit -v) leaves the window "
    "none to paint with; raise it, or end other programs of the user";

// Run once the application object exists and before the program starts
// threads of its own. Caps the allocator's arenas under a limit on the address
// space set since the display was opened.
void KeepToolkitThreads();

// What KeepToolkitThreads does where threads are scarce, done whatever the
// limits: for a process that is about to set a limit on itself.
void HoldToolkitThreads();

// Whether a message of the widget library's says that a thread of its own
// could not be started, which it does not recover from.
bool SaysThreadNotStarted(const QString& message);

// Writes kNoThreadsMessage and a line break to standard error and ends the
// process with exit code 1, running nothing of the widget library's: its
// clean-up waits for the threads that never started.
[[noreturn]] void EndForWantOfThreads();

}  // namespace vcl
